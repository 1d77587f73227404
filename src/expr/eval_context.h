#pragma once
// What an expression is evaluated against: named input rows, the lane variables and which
// input a plain field name prefers. Built by the caller per evaluation; everything in it is
// borrowed and must not change while the evaluation runs.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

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
  void rebind_input(std::size_t i, const plan::Row& row);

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
  void set_main_input(std::optional<std::string_view> name) { main_input_ = name; }

 private:
  static constexpr std::size_t kInline = 4;
  std::array<EvalInput, kInline> inline_{};
  std::vector<EvalInput> overflow_;
  std::size_t count_ = 0;
  const plan::Row* row_ = nullptr;         // the last input named "row"
  const plan::Row* transforms_ = nullptr;  // the last input named "__transforms__"
  const Variables* variables_ = nullptr;
  std::optional<std::string_view> main_input_;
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
