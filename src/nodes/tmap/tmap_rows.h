#pragma once
// One lookup combination of a tmap main row turned into output rows: the transforms row
// (with its once-per-main-row reuse and lane counters), the output filters and the output
// rows with their declared types. Everything is compiled once from the plan; per row the
// work is evaluation only, over rows borrowed from the node.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "expr/compiled_expr.h"
#include "expr/eval_context.h"
#include "expr/evaluator.h"
#include "nodes/tmap/tmap_settings.h"
#include "plan/merge_plan.h"
#include "plan/row.h"

namespace velmora::nodes::tmap {

// A (scope name, row) pair of a combination's context. The name points into the plan and the
// row into the node's own rows (the main row or a lookup table), both alive for the row's work.
struct ScopeEntry {
  std::string_view name;
  const plan::Row* row;
};

// An operator over two plain operands (constants and field reads), the usual shape of a
// computed key or output field: the operands are read where they live and, when both are Ints,
// the caller works the result out with expr::int_binary_op in place, without the evaluator's
// dispatch and the value it hands back. Points into the expression, which must stay where it is
// (a copy of the expression is another one).
class IntOperands {
 public:
  // None for another shape, or an operator that two Ints do not decide.
  static std::optional<IntOperands> of(const expr::CompiledExpr& e);
  expr::BinaryOp op() const { return op_; }
  // The operands' Ints; false when either is something else. The caller then evaluates the
  // expression the general way: reading the operands again has no effect. Inline, as the
  // reads are: a call would cost about what they do.
  bool read(const expr::EvalContext& ctx, std::int64_t& left, std::int64_t& right) const {
    return read_ints([&ctx](const Operand& o) -> const plan::Value& { return read_operand(o, ctx); }, left, right);
  }
  // Whether every operand is a constant or a plain name: in a context whose inputs are all
  // one row, and no "__transforms__", they then read that row alone (read_row).
  bool reads_one_row() const { return left_.field == nullptr && right_.field == nullptr; }
  // read() in such a context, the row given straight: a plain name is that row's field, or
  // Null when it has none, as searching the inputs would find.
  bool read_row(const plan::Row& row, std::int64_t& left, std::int64_t& right) const {
    return read_ints([&row](const Operand& o) -> const plan::Value& { return row_operand(o, row); }, left, right);
  }

 private:
  // One of the first three is set; `name` along with `other`.
  struct Operand {
    const plan::Value* constant = nullptr;
    const expr::FieldRefExpr* field = nullptr;
    const expr::CompiledExpr* other = nullptr;  // a plain name, found as the evaluator finds it
    const expr::DirectFieldRefExpr* name = nullptr;  // the same plain name, for read_row
  };
  static std::optional<Operand> operand_of(const expr::CompiledExpr& e);
  // Both operands' Ints through `value_of(operand)`, the left one first.
  template <class ValueOf>
  bool read_ints(ValueOf value_of, std::int64_t& left, std::int64_t& right) const {
    const std::int64_t* a = value_of(left_).template get_if<std::int64_t>();
    if (a == nullptr) return false;
    const std::int64_t* b = value_of(right_).template get_if<std::int64_t>();
    if (b == nullptr) return false;
    left = *a;
    right = *b;
    return true;
  }
  static const plan::Value& read_operand(const Operand& o, const expr::EvalContext& ctx) {
    if (o.constant != nullptr) return *o.constant;
    if (o.field != nullptr) {
      const plan::Value* v = expr::find_field_ref(*o.field, ctx);
      return v != nullptr ? *v : null_value();
    }
    return *expr::read_plain_value(*o.other, ctx);
  }
  static const plan::Value& row_operand(const Operand& o, const plan::Row& row) {
    if (o.constant != nullptr) return *o.constant;
    const plan::Value* v = o.name->hint.find(row, o.name->field);
    return v != nullptr ? *v : null_value();
  }
  // What a field reference that finds nothing reads.
  static const plan::Value& null_value();

  expr::BinaryOp op_ = expr::BinaryOp::Add;
  Operand left_;
  Operand right_;
};

// Conversions of output fields that failed, under "{label}.{name}": the count and the type of
// the first failure.
struct ConversionFailure {
  std::string key;
  std::uint64_t count = 0;
  std::string type;
};

class TMapRowBuilder {
 public:
  // Compiles every transform, output filter and output field of the plan. The plan must
  // outlive the builder.
  explicit TMapRowBuilder(const TMapPlan& plan);
  // Parts of it point into its own compiled expressions.
  TMapRowBuilder(const TMapRowBuilder&) = delete;
  TMapRowBuilder& operator=(const TMapRowBuilder&) = delete;

  // Starts a main row: the once-per-main-row values are forgotten. Inline: every main row
  // asks, and mostly there are none.
  void start_main_row() {
    if (!once_held_.empty()) once_held_.assign(once_held_.size(), false);
  }
  // The context of one combination: the main row under the plan's main scope, the
  // combination's entries, then the transforms row. One context serves the transforms, the
  // filters and the output rows of the combination; `main` and `combination` must outlive it.
  expr::EvalContext context(const plan::Row& main, std::span<const ScopeEntry> combination,
                            const expr::Variables& variables) const;
  // The same context, kept by the builder: a combination with the scope names of the one
  // before only points it at its rows, and field references find their scopes by position.
  // Valid until the next call. Inline, as eval_transforms and passes_filter: every
  // combination asks them, and mostly they only check and rebind.
  expr::EvalContext& bind_context(const plan::Row& main, std::span<const ScopeEntry> combination,
                                  const expr::Variables& variables) {
    if (!bound_to(combination, variables)) return bind_new_context(main, combination, variables);
    bound_.rebind_input(0, main);
    for (std::size_t i = 0; i < combination.size(); ++i) bound_.rebind_input(i + 1, *combination[i].row);
    return bound_;
  }
  // The transforms row of the combination, computed in plan order, each transform seeing
  // those before it. Valid until the next call.
  const plan::Row& eval_transforms(const expr::EvalContext& ctx) {
    // Without transforms the row stays empty: nothing to reset.
    return transforms_.empty() ? transforms_row_ : compute_transforms(ctx);
  }
  // Whether the combination passes the output's filter (no filter: yes).
  bool passes_filter(std::size_t output, const expr::EvalContext& ctx) const {
    const std::optional<expr::CompiledExpr>& filter = outputs_[output].filter;
    return !filter || filter_passes(*filter, ctx);
  }
  // The output's row: exactly its declared fields, in declared order. The context's main
  // scope is left out while the fields are computed, and given back.
  plan::Row build_output_row(std::size_t output, expr::EvalContext& ctx);

  // Keeps the storage of a main row that is done with, for the output rows that follow: a
  // row then costs one allocation (and one free on another thread) less. Storage too small
  // for some output is not kept: the rows made before the producers learnt of this node's
  // fields would otherwise fill the spares and turn every later one away. Inline, as
  // take_row_storage: every main row gives its storage here, and the list of spares is only
  // swapped with, so that neither side moves or frees a list of its own.
  void recycle(std::vector<plan::Value>&& storage) {
    if (storage.capacity() == 0 || storage.capacity() < widest_output_ || spares_ == spare_storage_.size()) return;
    storage.clear();
    // The slot held no storage: the main row is left with none either.
    spare_storage_[spares_++].swap(storage);
  }

  // By key in byte order; only keys that failed at least once.
  std::map<std::string, ConversionFailure> conversion_failures() const;

 private:
  struct Transform {
    expr::CompiledExpr expr;
    bool once_per_main_row;
    std::optional<std::vector<plan::Value>> counter;  // "lane.NAME": the arguments of next
    std::size_t position;                             // in the transforms row (and the cache)
    bool appends;                                     // the first transform of its name
    plan::RowSchemaPtr schema_after;                  // the row's schema once it appended
  };
  struct Output {
    std::optional<expr::CompiledExpr> filter;
    std::vector<expr::CompiledExpr> fields;
    // Per field: its operator over two plain operands, when it is one.
    std::vector<std::optional<IntOperands>> int_fields;
    std::vector<const std::string*> types;  // null: "string", kept as computed
    std::vector<std::size_t> failure_slot;
    plan::MergePlan merge;
    std::vector<plan::Value> values;  // reused for every row of the output
    // When every field name is distinct: the schema of the output's rows, which are then
    // built value by value in place.
    plan::RowSchemaPtr schema;
  };

  // Whether the context bound last has the combination's scope names and the variables.
  // Names are compared by where they point: the plan's own texts, the same for every row.
  bool bound_to(std::span<const ScopeEntry> combination, const expr::Variables& variables) const {
    if (bound_variables_ != &variables || bound_names_.size() != combination.size()) return false;
    for (std::size_t i = 0; i < combination.size(); ++i) {
      const std::string_view a = bound_names_[i], b = combination[i].name;
      if (a.data() != b.data() || a.size() != b.size()) return false;
    }
    return true;
  }
  // bind_context for other scope names: the context made anew and its layout fixed.
  expr::EvalContext& bind_new_context(const plan::Row& main, std::span<const ScopeEntry> combination,
                                      const expr::Variables& variables);
  const plan::Row& compute_transforms(const expr::EvalContext& ctx);
  static bool filter_passes(const expr::CompiledExpr& filter, const expr::EvalContext& ctx);
  // The value of one output field, converted to its declared type.
  plan::Value field_value(Output& o, std::size_t i, const expr::EvalContext& ctx);
  // Gives `values` (empty, with no storage of its own) storage for an output row of `fields`
  // values.
  void take_row_storage(std::vector<plan::Value>& values, std::size_t fields);
  // The output's row in a context without a main scope. Everything it calls that can be is
  // inlined into it: each call it would otherwise make per field (appending, copying a value,
  // an operator over two Ints) costs about what the work does.
  [[gnu::flatten]] plan::Row output_row(Output& o, const expr::EvalContext& ctx);
  // Fills `row` (empty, with storage) for an output with a repeated field name: the fields are
  // merged as setting them one by one would. Kept out of output_row, which inlines the rest.
  [[gnu::noinline]] void fill_merged_row(Output& o, const expr::EvalContext& ctx, plan::Row& row);

  const TMapPlan& plan_;
  std::vector<Transform> transforms_;
  std::vector<Output> outputs_;
  plan::Row transforms_row_;
  std::vector<plan::Value> once_values_;
  std::vector<bool> once_held_;
  std::vector<ConversionFailure> failures_;
  expr::EvalContext bound_;                          // of bind_context
  std::vector<std::string_view> bound_names_;         // its combination's scope names
  const expr::Variables* bound_variables_ = nullptr;  // none before the first bind
  // The first spares_ hold storage with room for any output's row; the others hold none.
  std::vector<std::vector<plan::Value>> spare_storage_;
  std::size_t spares_ = 0;
  std::size_t widest_output_ = 0;                         // the most fields of one output
};

}  // namespace velmora::nodes::tmap
