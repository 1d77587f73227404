#pragma once
// What an expression is evaluated against: named input rows, the lane variables and which
// input a plain field name prefers. Built by the caller per evaluation; everything in it is
// borrowed and must not change while the evaluation runs.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/relaxed_cell.h"
#include "plan/name_map.h"
#include "plan/row.h"
#include "plan/value.h"

namespace velmora::expr {

using Variables = plan::NameMap<plan::Value>;

// Input names with a fixed meaning.
inline constexpr std::string_view kRowInput = "row";
inline constexpr std::string_view kLocalInput = "__local";
inline constexpr std::string_view kTransformsInput = "__transforms__";
inline constexpr std::string_view kLambdaInput = "__lambda";

struct EvalInput {
  std::string_view name;
  const plan::Row* row;
  // The name is "row" or "__transforms__", whose last input the context keeps at hand: told
  // once when the input is added, so that pointing an input at another row compares no names.
  bool named_slot = false;
};

class EvalContext {
 public:
  EvalContext() = default;
  explicit EvalContext(const Variables* variables, std::optional<std::string_view> main_input = std::nullopt)
      : variables_(variables), main_input_(main_input) {}

  // Appends an input; a later input of the same name hides every earlier one. The name's
  // text must outlive the context.
  void add_input(std::string_view name, const plan::Row& row);

  // Points input i (added before) at another row: a caller evaluating row after row keeps one
  // context instead of building one per row.
  void rebind_input(std::size_t i, const plan::Row& row) {
    EvalInput& in = i < kInline ? inline_[i] : overflow_[i - kInline];
    in.row = &row;
    if (in.named_slot) follow_named_slot(i, in);
  }

  // Declares the input names final until the next add_input: field references then remember
  // which input their name finds in this context (and in its copies) instead of searching
  // the names on every evaluation. Rebinding rows keeps the layout.
  void fix_layout();
  // 0 while the names may still change.
  std::uint64_t layout() const { return layout_; }

  // The last input with that name, or none.
  const plan::Row* find_input(std::string_view name) const;
  // The same for the inputs every direct field reference asks for first.
  const plan::Row* row_input() const { return row_; }
  const plan::Row* transforms_input() const { return transforms_; }

  std::size_t input_count() const { return count_; }
  const EvalInput& input(std::size_t i) const { return i < kInline ? inline_[i] : overflow_[i - kInline]; }

  const Variables* variables() const { return variables_; }
  void set_variables(const Variables* variables) { variables_ = variables; }
  std::optional<std::string_view> main_input() const { return main_input_; }
  void set_main_input(std::optional<std::string_view> name) {
    main_input_ = name;
    main_index_ = kUnresolved;
  }
  // The last input named as the main input, or none: found once when the layout is fixed.
  const plan::Row* main_row() const {
    if (main_index_ == kUnresolved) return main_input_ ? find_input(*main_input_) : nullptr;
    return main_index_ == kAbsent ? nullptr : input(main_index_).row;
  }

 private:
  // The named slot of input i, just rebound, follows the last input of its name.
  void follow_named_slot(std::size_t i, const EvalInput& in);

  static constexpr std::size_t kInline = 4;
  static constexpr std::size_t kUnresolved = static_cast<std::size_t>(-1);
  static constexpr std::size_t kAbsent = static_cast<std::size_t>(-2);
  std::array<EvalInput, kInline> inline_{};
  std::vector<EvalInput> overflow_;
  std::size_t count_ = 0;
  const plan::Row* row_ = nullptr;         // the last input named "row"
  const plan::Row* transforms_ = nullptr;  // the last input named "__transforms__"
  std::uint64_t layout_ = 0;
  const Variables* variables_ = nullptr;
  std::optional<std::string_view> main_input_;
  std::size_t main_index_ = kUnresolved;  // of main_row(), while the names and main input stay
};

// Where one input name is found in contexts of the layout seen last: searched once per layout,
// then read by position. One atomic word (the layout and the position), so evaluations on
// several threads may share it: a racing update costs a search, never a wrong row.
class InputSlot {
 public:
  // ctx.find_input(name).
  const plan::Row* find(const EvalContext& ctx, std::string_view name) const {
    const std::uint64_t layout = ctx.layout();
    if (layout != 0) {
      const std::uint64_t c = cached_.load();
      if ((c >> kIndexBits) == layout) {
        const std::uint64_t index = c & kIndexMask;
        return index == 0 ? nullptr : ctx.input(index - 1).row;
      }
    }
    return resolve(ctx, name);
  }

 private:
  static constexpr unsigned kIndexBits = 16;
  static constexpr std::uint64_t kIndexMask = (std::uint64_t{1} << kIndexBits) - 1;
  const plan::Row* resolve(const EvalContext& ctx, std::string_view name) const;
  // layout << 16 | index + 1 (0: no input of the name); 0 before the first fixed layout.
  RelaxedCell<std::uint64_t> cached_;
};

// The variable stored under the name, or none.
const plan::Value* find_variable(const Variables* variables, std::string_view name);

// The row of the last input named "__lambda", or none.
const plan::Row* find_lambda_row(const EvalContext& ctx);

// A plain field name's value: the first of "__transforms__", "row", the main input, then the
// other inputs by ascending name (without "__lambda") that has the field. `hint` is the
// caller's position cache, shared by every place searched.
const plan::Value* find_direct_field(const EvalContext& ctx, std::string_view field, const plan::FieldSlot& hint);

}  // namespace velmora::expr
