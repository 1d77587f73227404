/*
 * Finds the row behind an input name and the value behind a plain field name. Inputs are searched
 * from the last to the first, so a later one hides an earlier one of the same name. Once
 * fix_layout has given the names a number, an InputSlot can store a position under that number and
 * skip the search. add_input sets the number back to 0, so fix_layout must be called again after
 * it before positions are reused.
 */
#include "expr/eval_context.h"

#include <algorithm>

namespace velmora::expr {

namespace {

std::atomic<std::uint64_t> next_layout{1};
// An InputSlot keeps 48 bits of a layout number beside the position.
constexpr std::uint64_t kLayoutMask = (std::uint64_t{1} << 48) - 1;

}  // namespace

void EvalContext::fix_layout() {
  do {
    // Relaxed order is enough because only distinct numbers matter; a masked result of 0 is
    // skipped since it means not fixed.
    layout_ = next_layout.fetch_add(1, std::memory_order_relaxed) & kLayoutMask;
  } while (layout_ == 0);
  main_index_ = kAbsent;
  if (!main_input_) return;
  for (std::size_t i = count_; i-- > 0;) {
    if (input(i).name == *main_input_) {
      main_index_ = i;
      return;
    }
  }
}

void EvalContext::add_input(std::string_view name, const plan::Row& row) {
  layout_ = 0;
  main_index_ = kUnresolved;
  if (name == kRowInput) row_ = &row;
  if (name == kTransformsInput) transforms_ = &row;
  const bool named_slot = name == kRowInput || name == kTransformsInput;
  if (count_ < kInline) {
    inline_[count_] = EvalInput{name, &row, named_slot};
  } else {
    overflow_.push_back(EvalInput{name, &row, named_slot});
  }
  ++count_;
}

// With two inputs named "row", A then B, rebinding the first must leave row_ at B, so only the
// very last input is taken without a search.
void EvalContext::follow_named_slot(std::size_t i, const EvalInput& in) {
  // The last input of the name may be another one.
  const plan::Row* last = i + 1 == count_ ? in.row : find_input(in.name);
  (in.name == kRowInput ? row_ : transforms_) = last;
}

const plan::Row* EvalContext::find_input(std::string_view name) const {
  for (std::size_t i = count_; i-- > 0;) {
    const EvalInput& in = input(i);
    if (in.name == name) return in.row;
  }
  return nullptr;
}

const plan::Row* InputSlot::resolve(const EvalContext& ctx, std::string_view name) const {
  for (std::size_t i = ctx.input_count(); i-- > 0;) {
    const EvalInput& in = ctx.input(i);
    if (in.name != name) continue;
    // The position is stored plus 1 to keep 0 for a missing name: layout 5 and i = 2 give 5 *
    // 65536 + 3 = 327683. A position too large for 16 bits is not cached.
    if (ctx.layout() != 0 && i + 1 < kIndexMask) {
      cached_.store(ctx.layout() << kIndexBits | (i + 1));
    }
    return in.row;
  }
  // A missing name is remembered too, so later lookups in this layout skip the search.
  if (ctx.layout() != 0) cached_.store(ctx.layout() << kIndexBits);
  return nullptr;
}

const plan::Value* find_variable(const Variables* variables, std::string_view name) {
  if (!variables) return nullptr;
  auto it = variables->find(name);
  return it == variables->end() ? nullptr : &it->second;
}

const plan::Row* find_lambda_row(const EvalContext& ctx) { return ctx.find_input(kLambdaInput); }

const plan::Value* find_direct_field(const EvalContext& ctx, std::string_view field, const plan::FieldSlot& hint) {
  auto look = [&](std::string_view input) -> const plan::Value* {
    const plan::Row* row = ctx.find_input(input);
    return row ? hint.find(*row, field) : nullptr;
  };
  if (const plan::Row* row = ctx.transforms_input()) {
    if (const plan::Value* v = hint.find(*row, field)) return v;
  }
  if (const plan::Row* row = ctx.row_input()) {
    if (const plan::Value* v = hint.find(*row, field)) return v;
  }
  const auto main = ctx.main_input();
  if (main) {
    const plan::Row* row = ctx.main_row();
    if (const plan::Value* v = row ? hint.find(*row, field) : nullptr) return v;
  }

  // The remaining names, ascending by bytes, each once. Contexts hold a handful of inputs,
  // so a small insertion sort on the stack beats building a set.
  constexpr std::size_t kStack = 8;
  std::array<std::string_view, kStack> stack_names;
  std::vector<std::string_view> heap_names;
  std::string_view* names = stack_names.data();
  if (ctx.input_count() > kStack) {
    heap_names.resize(ctx.input_count());
    names = heap_names.data();
  }
  std::size_t n = 0;
  for (std::size_t i = 0; i < ctx.input_count(); ++i) {
    std::string_view name = ctx.input(i).name;
    // These were searched above or, for the lambda input, are not open to plain names.
    if (name == kRowInput || name == kTransformsInput || name == kLambdaInput) continue;
    if (main && name == *main) continue;
    std::size_t pos = n;
    bool duplicate = false;
    // Inputs b, a, b end up as a, b: a moves in front of b, and the second b is dropped because
    // find_input already picks the last one.
    while (pos > 0 && names[pos - 1] >= name) {
      if (names[pos - 1] == name) {
        duplicate = true;
        break;
      }
      --pos;
    }
    if (duplicate) continue;
    std::move_backward(names + pos, names + n, names + n + 1);
    names[pos] = name;
    ++n;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (const plan::Value* v = look(names[i])) return v;
  }
  return nullptr;
}

}  // namespace velmora::expr
