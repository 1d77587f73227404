#include "nodes/tmap/tmap_rows.h"

#include <algorithm>
#include <utility>

#include "engine/node_helpers.h"
#include "expr/evaluator.h"
#include "expr/operators.h"
#include "expr/sequence_hook.h"
#include "plan/field_typing.h"
#include "plan/name_map.h"

namespace velmora::nodes::tmap {
namespace {

constexpr std::string_view kLanePrefix = "lane.";
constexpr std::size_t kMaxSpareStorage = 256;

// What a field reference that finds nothing reads.
const plan::Value kNull;

}  // namespace

std::optional<IntOperands::Operand> IntOperands::operand_of(const expr::CompiledExpr& e) {
  Operand o;
  if (const auto* c = e.as<expr::ConstExpr>()) {
    o.constant = &c->value;
  } else if (const auto* f = e.as<expr::FieldRefExpr>()) {
    o.field = f;
  } else if (const auto* d = e.as<expr::DirectFieldRefExpr>()) {
    o.other = &e;
    o.name = d;
  } else {
    return std::nullopt;
  }
  return o;
}

std::optional<IntOperands> IntOperands::of(const expr::CompiledExpr& e) {
  const auto* b = e.as<expr::BinaryExpr>();
  if (b == nullptr || !expr::is_int_binary_op(b->op)) return std::nullopt;
  const std::optional<Operand> left = operand_of(*b->left);
  const std::optional<Operand> right = operand_of(*b->right);
  if (!left || !right) return std::nullopt;
  IntOperands out;
  out.op_ = b->op;
  out.left_ = *left;
  out.right_ = *right;
  return out;
}

const plan::Value& IntOperands::null_value() { return kNull; }

TMapRowBuilder::TMapRowBuilder(const TMapPlan& plan) : plan_(plan) {
  // A name keeps the position where it first appears: a later transform of the same name
  // replaces the value in place, as setting a field does.
  plan::NameMap<std::size_t> positions;
  std::vector<std::string> names;
  for (const TMapTransformPlan& t : plan.transforms) {
    Transform c{expr::compile_expr(t.expr), t.once_per_main_row, std::nullopt, 0, false, nullptr};
    if (const auto* ref = t.expr.as<expr::DirectFieldRefNode>(); ref && ref->field.starts_with(kLanePrefix)) {
      c.counter.emplace();
      c.counter->push_back(plan::Value::string(ref->field.substr(kLanePrefix.size())));
    }
    auto [it, added] = positions.try_emplace(t.output_name, names.size());
    c.position = it->second;
    c.appends = added;
    if (added) {
      names.push_back(t.output_name);
      c.schema_after = plan::build_row_schema(names);
    }
    transforms_.push_back(std::move(c));
  }
  spare_storage_.resize(kMaxSpareStorage);
  transforms_row_.values.reserve(names.size());
  once_values_.resize(names.size());
  once_held_.assign(names.size(), false);

  plan::NameMap<std::size_t> failure_slots;
  for (const TMapOutputPlan& o : plan.outputs) {
    std::vector<std::string> field_names;
    for (const TMapOutputFieldPlan& f : o.fields) field_names.push_back(f.name);
    plan::NameMap<bool> distinct;
    for (const std::string& name : field_names) distinct.try_emplace(name, true);
    plan::RowSchemaPtr schema;
    if (distinct.size() == field_names.size() && !field_names.empty()) {
      // Built as merging into an empty row builds it, so that both give the same schema.
      schema = plan::empty_row_schema();
      for (const std::string& name : field_names) schema = plan::extend_row_schema(schema, name);
      // What merging the fields into an empty row would tell the producers upstream: their
      // rows then have room for these fields, and their storage serves again for these rows.
      plan::note_row_fields_added(field_names.size());
    }
    Output c{std::nullopt, {}, {}, {}, {}, plan::MergePlan(std::move(field_names)), {}, std::move(schema)};
    if (o.filter_expr) c.filter = expr::compile_expr(*o.filter_expr);
    for (const TMapOutputFieldPlan& f : o.fields) {
      c.fields.push_back(expr::compile_expr(f.expr));
      c.types.push_back(f.type == "string" ? nullptr : &f.type);
      // Fields of outputs that share a label and a name count together.
      std::string key = o.label + "." + f.name;
      auto [it, added] = failure_slots.try_emplace(key, failures_.size());
      if (added) failures_.push_back(ConversionFailure{std::move(key), 0, {}});
      c.failure_slot.push_back(it->second);
    }
    c.values.resize(o.fields.size());
    widest_output_ = std::max(widest_output_, o.fields.size());
    outputs_.push_back(std::move(c));
  }
  // Once the outputs stay where they are: the operands point into their expressions.
  for (Output& o : outputs_) {
    for (const expr::CompiledExpr& f : o.fields) o.int_fields.push_back(IntOperands::of(f));
  }
}

expr::EvalContext TMapRowBuilder::context(const plan::Row& main, std::span<const ScopeEntry> combination,
                                          const expr::Variables& variables) const {
  expr::EvalContext ctx(&variables, std::string_view(plan_.main_input_id));
  ctx.add_input(plan_.main_input_id, main);
  for (const ScopeEntry& e : combination) ctx.add_input(e.name, *e.row);
  // Without transforms the row is always empty, and an absent input reads the same as an
  // empty one: every field of it is Null.
  if (!transforms_.empty()) ctx.add_input(expr::kTransformsInput, transforms_row_);
  return ctx;
}

expr::EvalContext& TMapRowBuilder::bind_new_context(const plan::Row& main, std::span<const ScopeEntry> combination,
                                                    const expr::Variables& variables) {
  bound_ = context(main, combination, variables);
  bound_.fix_layout();
  bound_variables_ = &variables;
  bound_names_.clear();
  for (const ScopeEntry& e : combination) bound_names_.push_back(e.name);
  return bound_;
}

const plan::Row& TMapRowBuilder::compute_transforms(const expr::EvalContext& ctx) {
  transforms_row_.values.clear();
  transforms_row_.schema = plan::empty_row_schema();
  for (Transform& t : transforms_) {
    plan::Value value;
    if (t.once_per_main_row && once_held_[t.position]) {
      value = once_values_[t.position];
    } else {
      if (t.counter) {
        // A counter that cannot be drawn gives Null, like any expression that cannot be computed.
        value = expr::call_sequence_function("next", *t.counter).value_or(plan::Value());
      } else {
        value = expr::eval_compiled_owned(t.expr, ctx);
      }
      if (t.once_per_main_row) {
        once_values_[t.position] = value;
        once_held_[t.position] = true;
      }
    }
    if (t.appends) {
      transforms_row_.values.push_back(std::move(value));
      transforms_row_.schema = t.schema_after;
    } else {
      transforms_row_.values[t.position] = std::move(value);
    }
  }
  return transforms_row_;
}

bool TMapRowBuilder::filter_passes(const expr::CompiledExpr& filter, const expr::EvalContext& ctx) {
  return engine::eval_condition(filter, ctx);
}

plan::Value TMapRowBuilder::field_value(Output& o, std::size_t i, const expr::EvalContext& ctx) {
  plan::Value value = expr::eval_compiled_owned(o.fields[i], ctx);
  if (!o.types[i]) return value;
  plan::TypedValue typed = plan::apply_field_type(std::move(value), *o.types[i], "none");
  if (typed.failed_type) {
    ConversionFailure& f = failures_[o.failure_slot[i]];
    if (f.count++ == 0) f.type = std::string(*typed.failed_type);
  }
  return std::move(typed.value);
}

void TMapRowBuilder::take_row_storage(std::vector<plan::Value>& values, std::size_t fields) {
  // Every spare has room for the widest output. `values` holds no storage, so the slot is
  // left with none.
  if (spares_ > 0) {
    values.swap(spare_storage_[--spares_]);
    return;
  }
  values = plan::values_with_room(fields);
}

plan::Row TMapRowBuilder::build_output_row(std::size_t output, expr::EvalContext& ctx) {
  // No main scope: a plain name is looked for in the main and lookup rows by scope name.
  const std::optional<std::string_view> main_scope = ctx.main_input();
  ctx.set_main_input(std::nullopt);
  plan::Row row = output_row(outputs_[output], ctx);
  ctx.set_main_input(main_scope);
  return row;
}

plan::Row TMapRowBuilder::output_row(Output& o, const expr::EvalContext& ctx) {
  // One row, filled where it will be returned.
  plan::Row row;
  take_row_storage(row.values, o.fields.size());
  if (!o.schema) {
    fill_merged_row(o, ctx, row);
    return row;
  }
  // Distinct names: the row is its values in declared order, as merging them would give.
  row.schema = o.schema;
  for (std::size_t i = 0; i < o.fields.size(); ++i) {
    if (o.types[i]) {
      row.values.push_back(field_value(o, i, ctx));
      continue;
    }
    if (const auto* ref = o.fields[i].as<expr::FieldRefExpr>()) {
      // A value of the main or a lookup row, copied from where it lives.
      if (const plan::Value* v = expr::find_field_ref(*ref, ctx)) {
        row.values.push_back(*v);
      } else {
        row.values.emplace_back();
      }
      continue;
    }
    if (const std::optional<IntOperands>& pair = o.int_fields[i]) {
      std::int64_t a = 0, b = 0;
      if (pair->read(ctx, a, b)) {
        row.values.push_back(expr::int_binary_op(pair->op(), a, b));
        continue;
      }
    }
    expr::append_compiled_value(o.fields[i], ctx, row.values);
  }
  return row;
}

void TMapRowBuilder::fill_merged_row(Output& o, const expr::EvalContext& ctx, plan::Row& row) {
  for (std::size_t i = 0; i < o.fields.size(); ++i) o.values[i] = field_value(o, i, ctx);
  plan::merge_fields_into_row(o.merge, row, std::span<plan::Value>(o.values), false);
}

std::map<std::string, ConversionFailure> TMapRowBuilder::conversion_failures() const {
  std::map<std::string, ConversionFailure> out;
  for (const ConversionFailure& f : failures_) {
    if (f.count > 0) out.emplace(f.key, f);
  }
  return out;
}

}  // namespace velmora::nodes::tmap
