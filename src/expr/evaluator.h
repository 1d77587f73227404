#pragma once
// Evaluation of compiled expressions (per row) and of plan trees directly (the interpreter,
// for expressions evaluated a few times). Both never fail and give the same values; the
// compiled path skips the right operand of a decided And/Or, the interpreter always
// evaluates both.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "expr/compiled_expr.h"
#include "expr/eval_context.h"
#include "expr/expr_node.h"
#include "plan/value.h"

namespace velmora::expr {

// A value that lives elsewhere (a row field, a constant or table entry of the compiled
// expression, the shared Null) or a new one. A reference stays valid while the context's rows
// and the compiled expression do.
class EvalResult {
 public:
  EvalResult(const plan::Value* ref) : ref_(ref) {}  // NOLINT: implicit by design
  EvalResult(plan::Value owned) : ref_(nullptr), owned_(std::move(owned)) {}  // NOLINT

  const plan::Value& get() const { return ref_ ? *ref_ : owned_; }
  const plan::Value& operator*() const { return get(); }
  const plan::Value* operator->() const { return &get(); }
  bool is_reference() const { return ref_ != nullptr; }
  // The value itself: moved out when owned, copied when a reference.
  plan::Value take() && { return ref_ ? *ref_ : std::move(owned_); }

 private:
  const plan::Value* ref_;
  plan::Value owned_;
};

EvalResult eval_compiled_expr(const CompiledExpr& expr, const EvalContext& ctx);
// What a field reference reads, where it lives; none when its input or its field is missing
// (the reference then reads Null).
inline const plan::Value* find_field_ref(const FieldRefExpr& e, const EvalContext& ctx) {
  const plan::Row* row = e.input_slot.find(ctx, e.input);
  return row ? e.hint.find(*row, e.field) : nullptr;
}
// Constants and field reads, the usual operands, read where they live without the dispatch
// over every kind of node (a missing field reads the shared Null); nullptr for any other
// expression. Reading one has no effect, so reading it once more changes nothing.
const plan::Value* read_plain_value(const CompiledExpr& e, const EvalContext& ctx);
plan::Value eval_compiled_owned(const CompiledExpr& expr, const EvalContext& ctx);
// Appends the value to `out`: a value living elsewhere is copied straight in, a new one moved
// in where it was made.
void append_compiled_value(const CompiledExpr& expr, const EvalContext& ctx, std::vector<plan::Value>& out);

// An expression of the shapes most computed fields take, with its operands read straight from
// one row: an operator between constants, plain field names and members of a plain field's
// document (n * 2, doc.qty * doc.price), or concat of constants and names ("row " ++ n).
// Where each field sits is worked out once per schema of the rows, so a row costs neither the
// dispatch over every kind of node nor a search of the context's inputs. It gives
// what the compiled evaluation gives in a context whose only input is the row (named "row"): a
// field the row lacks reads Null. One evaluation at a time; it refers to the expression's
// constants and names, which must outlive it.
class RowKernel {
 public:
  // None for an expression of any other shape.
  static std::optional<RowKernel> of(const CompiledExpr& expr);

  // Appends the value to `out`, the row's own list of values or another: a value made in the
  // list is made where it stays when the list has room, and the row is read before the list
  // could move.
  void append(const plan::Row& row, std::vector<plan::Value>& out);

  // The operands, in order (at most this many).
  static constexpr std::size_t kMaxOperands = 6;

 private:
  struct Operand {
    const plan::Value* constant;  // null for a field
    std::string_view field;
    const FieldAccessExpr* member = nullptr;  // of the field's document, for an operator
  };
  RowKernel() = default;
  void bind(const plan::RowSchemaPtr& schema);
  const plan::Value* operand(const plan::Row& row, std::size_t i) const;
  // The operand of an operator: a member is read into `member`.
  const plan::Value& operator_operand(const plan::Row& row, std::size_t i, plan::Value& member) const;

  bool concat_ = false;
  BinaryOp op_ = BinaryOp::Add;  // of an operator
  bool int_op_ = false;          // an operator that decides two Ints in place
  std::size_t count_ = 0;
  std::array<Operand, kMaxOperands> operands_{};
  // Each field's position in the rows of `schema_` (kAbsent: the rows lack it).
  static constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);
  std::array<std::size_t, kMaxOperands> positions_{};
  plan::RowSchemaPtr schema_;  // held, so that its address names it
};

// The tree interpreter: always an owned value. Stateless; one tree may be evaluated by several
// tasks at once.
plan::Value eval_expr_node(const ExprNode& node, const EvalContext& ctx);

}  // namespace velmora::expr
