// The compiled evaluator: field reads, constants and decode_map hits come back by reference,
// everything else as a new value.
#include "expr/evaluator.h"

#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <span>

#include "base/short_copy.h"
#include "expr/builtin_functions.h"
#include "expr/lambda_functions.h"
#include "expr/operators.h"
#include "expr/result_cap.h"

namespace velmora::expr {

using plan::Value;

namespace {

const Value kNull;

const Value* find_variable_ref(const EvalContext& ctx, std::string_view name) {
  const Value* v = find_variable(ctx.variables(), name);
  return v ? v : &kNull;
}

// A field read: where the value lives, or the shared Null.
const Value* eval_field_ref(const FieldRefExpr& e, const EvalContext& ctx) {
  const Value* v = find_field_ref(e, ctx);
  return v ? v : &kNull;
}

const Value* eval_direct_field_ref(const DirectFieldRefExpr& e, const EvalContext& ctx) {
  // Without a "__transforms__" input the first place searched is the row, or without one the
  // main input (a key read from the main row): a field found there is read here, without the
  // call that searches every place.
  if (ctx.transforms_input() == nullptr) {
    const plan::Row* first = ctx.row_input();
    if (first == nullptr && ctx.main_input()) first = ctx.main_row();
    if (first != nullptr) {
      if (const Value* v = e.hint.find(*first, e.field)) return v;
    }
  }
  const Value* v = find_direct_field(ctx, e.field, e.hint);
  return v ? v : &kNull;
}

// Operands are mostly constants and field reads: those are read here, where they live,
// without the dispatch over every kind of node; none for any other operand. Reading one has
// no effect, so reading it once more changes nothing.
[[gnu::always_inline]] inline const Value* read_plain_operand(const CompiledExpr& e, const EvalContext& ctx) {
  if (const auto* c = e.as<ConstExpr>()) return &c->value;
  if (const auto* f = e.as<FieldRefExpr>()) return eval_field_ref(*f, ctx);
  if (const auto* d = e.as<DirectFieldRefExpr>()) return eval_direct_field_ref(*d, ctx);
  return nullptr;
}

EvalResult eval_operand(const CompiledExpr& e, const EvalContext& ctx) {
  if (const Value* v = read_plain_operand(e, ctx)) return v;
  return eval_compiled_expr(e, ctx);
}

EvalResult eval_decode_map(const DecodeMapExpr& e, const EvalContext& ctx) {
  EvalResult subject = eval_compiled_expr(*e.subject, ctx);
  if (!subject->is_null()) {
    auto it = [&] {
      if (const std::string* t = subject->text_payload()) return e.table.find(*t);
      return e.table.find(plan::value_to_text(*subject));
    }();
    if (it != e.table.end()) return &it->second;
  }
  if (e.default_value) return eval_compiled_expr(**e.default_value, ctx);
  return &kNull;
}

// Calls of a few arguments keep them on the stack: borrowed where they live, values made
// for the call held here (built only for the arguments that need it).
constexpr std::size_t kInlineArgs = 6;

Value call_with_args(const CallExpr& e, const EvalContext& ctx, std::span<std::optional<Value>> owned,
                     std::span<const Value*> pointers) {
  std::uint64_t takeable = 0;
  for (std::size_t i = 0; i < e.args.size(); ++i) {
    EvalResult r = eval_operand(e.args[i], ctx);
    if (r.is_reference()) {
      pointers[i] = &r.get();
    } else {
      pointers[i] = &owned[i].emplace(std::move(r).take());
      if (i < CallArgs::kMaxTakeable) takeable |= std::uint64_t{1} << i;
    }
  }
  CallArgs args(pointers.data(), e.args.size(), takeable);
  if (!e.core) return call_builtin_with_args(e.name, args);
  // Measured before the call, which may move the arguments it owns. The result stays where
  // it was made: a text result is not moved once more on its way out.
  const std::size_t longest = longest_text(args);
  Value result = e.core(args);
  if (text_result_over_cap(result, longest)) result = Value();
  return result;
}

Value eval_call(const CallExpr& e, const EvalContext& ctx) {
  const std::size_t n = e.args.size();
  if (n <= kInlineArgs) {
    std::array<std::optional<Value>, kInlineArgs> owned;
    std::array<const Value*, kInlineArgs> pointers;
    return call_with_args(e, ctx, std::span<std::optional<Value>>(owned.data(), n),
                          std::span<const Value*>(pointers.data(), n));
  }
  std::vector<std::optional<Value>> owned(n);
  std::vector<const Value*> pointers(n);
  return call_with_args(e, ctx, owned, pointers);
}

// One node kind's evaluation: a Value for the kinds that always make a new value (returned
// where it is made, so the owned evaluation never moves it), an EvalResult for the kinds that
// may hand back a value living elsewhere.
EvalResult eval_node(const ConstExpr& e, const EvalContext&) { return &e.value; }
EvalResult eval_node(const FieldRefExpr& e, const EvalContext& ctx) { return eval_field_ref(e, ctx); }
EvalResult eval_node(const DirectFieldRefExpr& e, const EvalContext& ctx) { return eval_direct_field_ref(e, ctx); }
Value binary_of(BinaryOp op, const Value& left, const Value& right) {
  // Two Ints, the usual operands of field arithmetic and comparisons, are decided here, in
  // place (int_binary_op and the arithmetic it calls are inline).
  const std::int64_t* a = left.get_if<std::int64_t>();
  const std::int64_t* b = right.get_if<std::int64_t>();
  if (a && b && is_int_binary_op(op)) return int_binary_op(op, *a, *b);
  return eval_binary_op(op, left, right);
}
Value eval_node(const BinaryExpr& e, const EvalContext& ctx) {
  // Two plain operands are read where they live, with no result to hold either.
  if (const Value* left = read_plain_operand(*e.left, ctx)) {
    if (const Value* right = read_plain_operand(*e.right, ctx)) return binary_of(e.op, *left, *right);
  }
  EvalResult left = eval_operand(*e.left, ctx);
  EvalResult right = eval_operand(*e.right, ctx);
  return binary_of(e.op, *left, *right);
}
Value eval_node(const AndExpr& e, const EvalContext& ctx) {
  EvalResult left = eval_operand(*e.left, ctx);
  if (!left->is_null() && !value_is_truthy(*left)) return Value::boolean(false);
  EvalResult right = eval_operand(*e.right, ctx);
  return logical_and(*left, *right);
}
Value eval_node(const OrExpr& e, const EvalContext& ctx) {
  EvalResult left = eval_operand(*e.left, ctx);
  if (!left->is_null() && value_is_truthy(*left)) return Value::boolean(true);
  EvalResult right = eval_operand(*e.right, ctx);
  return logical_or(*left, *right);
}
Value eval_node(const NotExpr& e, const EvalContext& ctx) { return eval_not(*eval_compiled_expr(*e.operand, ctx)); }
Value eval_node(const NegExpr& e, const EvalContext& ctx) { return eval_neg(*eval_compiled_expr(*e.operand, ctx)); }
EvalResult eval_node(const VarConstExpr& e, const EvalContext& ctx) { return find_variable_ref(ctx, e.name); }
EvalResult eval_node(const VarDynamicExpr& e, const EvalContext& ctx) {
  EvalResult name = eval_compiled_expr(*e.name, ctx);
  if (const std::string* t = name->text_payload()) return find_variable_ref(ctx, *t);
  return find_variable_ref(ctx, plan::value_to_text(*name));
}
EvalResult eval_node(const VarAllExpr&, const EvalContext&) { return &kNull; }

// The digits are counted from the magnitude's bit width (log10 2 ~ 1233 / 4096) and one
// comparison, not by dividing once per digit, each division waiting for the one before.
std::size_t decimal_digits(std::uint64_t magnitude) {
  static constexpr std::array<std::uint64_t, 20> kPowers = [] {
    std::array<std::uint64_t, 20> p{};
    p[0] = 1;
    for (std::size_t k = 1; k < p.size(); ++k) p[k] = p[k - 1] * 10;
    return p;
  }();
  // The count of digits, or one less: the comparison settles which (0 counts as one digit).
  const std::uint64_t v = magnitude | 1;
  const std::size_t guess = (static_cast<std::size_t>(std::bit_width(v)) * 1233) >> 12;
  return guess + (v >= kPowers[guess] ? 1 : 0);
}

std::uint64_t integer_magnitude(std::int64_t i) {
  return i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
}

// The length of an Int's text: its digits and the sign.
std::size_t integer_text_size(std::int64_t i) { return decimal_digits(integer_magnitude(i)) + (i < 0 ? 1 : 0); }

// Writes the Int's text into the integer_text_size(i) bytes at `out`, two digits at a time
// from the end: the length is known, so the digits are not counted again.
[[gnu::always_inline]] inline void write_integer_text(char* out, std::size_t size, std::int64_t i) {
  static constexpr std::array<char, 200> kPairs = [] {
    std::array<char, 200> p{};
    for (std::size_t k = 0; k < 100; ++k) {
      p[2 * k] = static_cast<char>('0' + k / 10);
      p[2 * k + 1] = static_cast<char>('0' + k % 10);
    }
    return p;
  }();
  std::uint64_t m = integer_magnitude(i);
  char* p = out + size;
  while (m >= 100) {
    const std::size_t pair = static_cast<std::size_t>(m % 100) * 2;
    m /= 100;
    p -= 2;
    std::memcpy(p, kPairs.data() + pair, 2);
  }
  if (m >= 10) {
    p -= 2;
    std::memcpy(p, kPairs.data() + m * 2, 2);
  } else {
    *--p = static_cast<char>('0' + m);
  }
  if (i < 0) *--p = '-';
}

// concat made straight into its result: each argument's text is appended where the result
// keeps it, as it is evaluated, with no argument list, as the core function itself would give
// it (its result never passes the cap, so the check of call_with_args has nothing to add).
// Every argument is evaluated even once the text is too long, as the call would. Ints are
// written in place too: a short result (a label, a key) is then never copied, where copying
// bytes just written one at a time stalls the processor on each copy.
void append_integer_text(std::string& text, std::int64_t i) {
  const std::size_t size = integer_text_size(i);
  const std::size_t at = text.size();
  text.resize(at + size);
  write_integer_text(text.data() + at, size, i);
}

// One part of a concat of the usual kinds: the bytes of a text, or an Int written in place
// (`text` null), and the length either takes.
struct TextPart {
  const char* text;
  std::int64_t integer;
  std::size_t size;
};

// The part a value makes: texts, Ints and Nulls (no bytes); false for any other kind, whose
// text takes the general writer.
[[gnu::always_inline]] inline bool text_part_of(const Value& v, TextPart& part) {
  if (const std::string* s = v.get_if<std::string>()) {
    part = {s->data(), 0, s->size()};
  } else if (const std::int64_t* integer = v.get_if<std::int64_t>()) {
    part = {nullptr, *integer, integer_text_size(*integer)};
  } else if (v.is_null()) {
    part = {nullptr, 0, 0};
  } else if (const std::string* t = v.text_payload()) {
    part = {t->data(), 0, t->size()};
  } else {
    return false;
  }
  return true;
}

// Writes the parts one after the other from `out`, which has room for all their bytes.
[[gnu::always_inline]] inline void write_text_parts(const TextPart* parts, std::size_t n, char* out) {
  for (std::size_t i = 0; i < n; ++i) {
    const TextPart& part = parts[i];
    if (part.size == 0) continue;
    if (part.text != nullptr) {
      text::copy_bytes(out, part.text, part.size);
    } else {
      write_integer_text(out, part.size, part.integer);
    }
    out += part.size;
  }
}

// The parts of the first `n` operands and their total length; false when an operand is not
// plain or its value not of the usual kinds (nothing is written then). `read_plain(i)` reads
// argument i where it lives, or gives nullptr when it is not plain.
template <class ReadPlain>
[[gnu::always_inline]] inline bool read_text_parts(std::size_t n, ReadPlain read_plain, TextPart* parts,
                                                   std::size_t& total) {
  total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Value* v = read_plain(i);
    if (v == nullptr || !text_part_of(*v, parts[i])) return false;
    total += parts[i].size;
  }
  return true;
}

// concat of a few plain operands (constants and field reads) whose values are texts, Ints or
// Nulls, the usual shape: the length of the result is known before a byte is written, so the
// text is sized once and each part copied or written to its place, with no growth checked part
// by part. False when the shape is another (nothing is written then): reading a plain operand
// has no effect, so the general path may read them again.
template <class ReadPlain>
bool write_sized_concat(std::size_t n, ReadPlain read_plain, std::string& text) {
  if (n > kInlineArgs) return false;
  std::array<TextPart, kInlineArgs> parts;
  std::size_t total = 0;
  if (!read_text_parts(n, read_plain, parts.data(), total)) return false;
  // Past the cap the general path notes the refusal where the text grows over it.
  if (total > kMaxResultBytes) return false;
  text.resize(total);
  write_text_parts(parts.data(), n, text.data());
  return true;
}

// False when the text grew past the cap: the result is then Null. `read(i)` evaluates argument
// i (an EvalResult or a pointer to where the value lives).
template <class ReadPlain, class Read>
bool append_concat_of(std::size_t n, ReadPlain read_plain, Read read, std::string& text) {
  if (text.empty() && write_sized_concat(n, read_plain, text)) return true;
  bool fits = true;
  for (std::size_t i = 0; i < n; ++i) {
    auto v = read(i);
    if (!fits) continue;
    const Value& value = *v;
    // Strings and Ints, the usual arguments, are told apart inline; dates take the call.
    if (const std::string* s = value.template get_if<std::string>()) {
      text.append(*s);
    } else if (const std::int64_t* integer = value.template get_if<std::int64_t>()) {
      append_integer_text(text, *integer);
    } else if (const std::string* t = value.text_payload()) {
      text.append(*t);
    } else if (!value.is_null()) {
      plan::append_value_text(value, text, kMaxResultBytes);
    }
    // Asked only past the cap, where it notes the refusal.
    fits = text.size() <= kMaxResultBytes || result_fits(text.size());
  }
  return fits;
}

bool append_concat(const CallExpr& e, const EvalContext& ctx, std::string& text) {
  return append_concat_of(
      e.args.size(), [&](std::size_t i) { return read_plain_operand(e.args[i], ctx); },
      [&](std::size_t i) { return eval_operand(e.args[i], ctx); }, text);
}

// concat made in the list itself, where it stays; never when that moves the list, which the
// operands might live in (false then: nothing is made).
template <class Append>
bool make_concat_in(std::vector<Value>& out, Append append) {
  if (out.size() >= out.capacity()) return false;
  Value& made = out.emplace_back();
  if (!append(made.variant().template emplace<std::string>())) made = Value();
  return true;
}

Value eval_concat(const CallExpr& e, const EvalContext& ctx) {
  // The text is made in the result itself: an empty text made first would be moved there.
  Value result;
  if (!append_concat(e, ctx, result.variant().emplace<std::string>())) result = Value();
  return result;
}

bool is_concat(const CallExpr& e) {
  static const CoreFunction concat = find_core_function("concat");
  return e.core == concat;
}

Value eval_node(const CallExpr& e, const EvalContext& ctx) {
  if (is_concat(e)) return eval_concat(e, ctx);
  return eval_call(e, ctx);
}
Value eval_node(const LambdaCallExpr& e, const EvalContext& ctx) {
  EvalResult list = eval_compiled_expr(*e.list, ctx);
  const CompiledExpr& body = *e.body;
  auto run_body = [&body](const EvalContext& child) { return eval_compiled_owned(body, child); };
  return eval_lambda_function(e.name, *list, e.parameter, ctx, run_body);
}
EvalResult eval_node(const DecodeMapExpr& e, const EvalContext& ctx) { return eval_decode_map(e, ctx); }
EvalResult eval_node(const CaseWhenExpr& e, const EvalContext& ctx) {
  for (const CompiledBranch& b : e.branches) {
    if (value_is_truthy(*eval_compiled_expr(b.condition, ctx))) return eval_compiled_expr(b.value, ctx);
  }
  if (e.default_value) return eval_compiled_expr(**e.default_value, ctx);
  return &kNull;
}
Value eval_node(const CastExpr& e, const EvalContext& ctx) {
  return cast_value(eval_compiled_owned(*e.operand, ctx), e.target_type);
}
Value eval_node(const FieldAccessExpr& e, const EvalContext& ctx) {
  // Mostly a member of a field: read where the field lives, without the dispatch.
  if (const Value* v = read_plain_operand(*e.operand, ctx)) return json_member(*v, e.member, &e.hint);
  return json_member(*eval_compiled_expr(*e.operand, ctx), e.member, &e.hint);
}
Value eval_node(const IsNullExpr& e, const EvalContext& ctx) {
  return Value::boolean(eval_compiled_expr(*e.operand, ctx)->is_null());
}
Value eval_node(const IsNotNullExpr& e, const EvalContext& ctx) {
  return Value::boolean(!eval_compiled_expr(*e.operand, ctx)->is_null());
}
EvalResult eval_node(const CoalesceExpr& e, const EvalContext& ctx) {
  for (const CompiledExpr& a : e.args) {
    EvalResult r = eval_compiled_expr(a, ctx);
    if (!r->is_null()) return r;
  }
  return &kNull;
}

}  // namespace

const Value* read_plain_value(const CompiledExpr& e, const EvalContext& ctx) { return read_plain_operand(e, ctx); }

EvalResult eval_compiled_expr(const CompiledExpr& expr, const EvalContext& ctx) {
  return std::visit([&ctx](const auto& e) -> EvalResult { return eval_node(e, ctx); }, expr.node);
}

Value eval_compiled_owned(const CompiledExpr& expr, const EvalContext& ctx) {
  return std::visit(
      [&ctx](const auto& e) -> Value {
        if constexpr (std::is_same_v<decltype(eval_node(e, ctx)), Value>) {
          return eval_node(e, ctx);
        } else {
          return eval_node(e, ctx).take();
        }
      },
      expr.node);
}

void append_compiled_value(const CompiledExpr& expr, const EvalContext& ctx, std::vector<Value>& out) {
  std::visit(
      [&ctx, &out](const auto& e) {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, CallExpr>) {
          if (is_concat(e) &&
              make_concat_in(out, [&](std::string& text) { return append_concat(e, ctx, text); })) {
            return;
          }
        }
        if constexpr (std::is_same_v<decltype(eval_node(e, ctx)), Value>) {
          out.push_back(eval_node(e, ctx));
        } else {
          EvalResult r = eval_node(e, ctx);
          if (r.is_reference()) {
            out.push_back(*r);
          } else {
            out.push_back(std::move(r).take());
          }
        }
      },
      expr.node);
}

std::optional<RowKernel> RowKernel::of(const CompiledExpr& expr) {
  RowKernel k;
  // The operands a kernel reads: constants and plain field names, and for an operator members
  // of a plain field's document, nothing else.
  auto add = [&k](const CompiledExpr& e, bool member_too) {
    if (k.count_ == kMaxOperands) return false;
    if (const auto* c = e.as<ConstExpr>()) {
      k.operands_[k.count_++] = {&c->value, {}};
    } else if (const auto* d = e.as<DirectFieldRefExpr>()) {
      k.operands_[k.count_++] = {nullptr, d->field};
    } else if (const auto* m = e.as<FieldAccessExpr>(); m && member_too) {
      const auto* of_field = m->operand->as<DirectFieldRefExpr>();
      if (of_field == nullptr) return false;
      k.operands_[k.count_++] = {nullptr, of_field->field, m};
    } else {
      return false;
    }
    return true;
  };
  if (const auto* b = expr.as<BinaryExpr>()) {
    k.op_ = b->op;
    k.int_op_ = is_int_binary_op(b->op);
    if (add(*b->left, true) && add(*b->right, true)) return k;
  } else if (const auto* call = expr.as<CallExpr>(); call && is_concat(*call)) {
    k.concat_ = true;
    for (const CompiledExpr& arg : call->args) {
      if (!add(arg, false)) return std::nullopt;
    }
    return k;
  }
  return std::nullopt;
}

void RowKernel::bind(const plan::RowSchemaPtr& schema) {
  for (std::size_t i = 0; i < count_; ++i) {
    if (operands_[i].constant != nullptr) continue;
    const std::optional<std::size_t> at = schema->find(operands_[i].field);
    positions_[i] = at ? *at : kAbsent;
  }
  schema_ = schema;
}

const Value* RowKernel::operand(const plan::Row& row, std::size_t i) const {
  if (operands_[i].constant != nullptr) return operands_[i].constant;
  const std::size_t at = positions_[i];
  return at == kAbsent ? &kNull : &row.values[at];
}

const Value& RowKernel::operator_operand(const plan::Row& row, std::size_t i, Value& member) const {
  const Value* v = operand(row, i);
  const FieldAccessExpr* access = operands_[i].member;
  if (access == nullptr) return *v;
  member = json_member(*v, access->member, &access->hint);
  return member;
}

void RowKernel::append(const plan::Row& row, std::vector<Value>& out) {
  if (row.schema != schema_) bind(row.schema);
  if (!concat_) {
    // Both operands are read before the list may move.
    Value left_member, right_member;
    const Value& left = operator_operand(row, 0, left_member);
    const Value& right = operator_operand(row, 1, right_member);
    const std::int64_t* a = left.get_if<std::int64_t>();
    const std::int64_t* b = right.get_if<std::int64_t>();
    if (a != nullptr && b != nullptr && int_op_) {
      // Two Ints, the usual operands, give their value where it stays.
      auto make_in_list = [&out](auto... args) -> Value& { return out.emplace_back(args...); };
      make_int_result(int_binary_result(op_, *a, *b), make_in_list);
      return;
    }
    out.push_back(binary_of(op_, left, right));
    return;
  }
  auto read = [this, &row](std::size_t i) { return operand(row, i); };
  // A short text of the usual parts is written on the stack and made where it stays: no text
  // sized and filled in place, and the parts are read before the list could move.
  constexpr std::size_t kShortText = 64;
  std::array<TextPart, kMaxOperands> parts;
  std::size_t total = 0;
  if (read_text_parts(count_, read, parts.data(), total) && total <= kShortText) {
    std::array<char, kShortText> text;
    write_text_parts(parts.data(), count_, text.data());
    out.emplace_back(std::in_place_index<5>, text.data(), total);
    return;
  }
  auto append_text = [this, &read](std::string& text) { return append_concat_of(count_, read, read, text); };
  if (make_concat_in(out, append_text)) return;
  Value made;
  if (!append_text(made.variant().emplace<std::string>())) made = Value();
  out.push_back(std::move(made));
}

}  // namespace velmora::expr
