/*
 * Builds groups in a single pass over the input and turns them into output rows at the end. The
 * constructor compiles the filters and the having expression once; add finds or creates a row's
 * group by its text key and feeds one accumulator per function; finish empties the accumulated
 * groups into rows. The map holds positions in the group vector, which keeps first-seen order.
 */
#include "nodes/aggregate/aggregate_groups.h"

#include <utility>

#include "engine/node_helpers.h"

namespace velmora::nodes::aggregate {

AggregateGroups::AggregateGroups(const AggregateSettings& settings, const expr::Variables& variables)
    : settings_(settings),
      variables_(variables),
      exclude_null_groups_(settings.null_groups == "exclude" && !settings.group_by.empty()),
      key_slots_(settings.group_by.size()),
      key_values_(settings.group_by.size()) {
  functions_.reserve(settings.config.functions.size());
  for (const AggFunction& f : settings.config.functions) {
    Function& fn = functions_.emplace_back();
    // Borrowed from the settings, as are the separators, so the function list there must not
    // change while the groups live.
    fn.spec = &f;
    fn.fn = aggregate_function_named(f.fn, f.field);
    if (f.filter) fn.filter = expr::compile_expr(*f.filter);
  }
  if (settings.config.having) having_ = expr::compile_expr(*settings.config.having);
}

void AggregateGroups::add(const plan::Row& row) {
  const std::vector<std::string>& group_by = settings_.group_by;
  for (std::size_t i = 0; i < group_by.size(); ++i) {
    // These pointers serve the current row only. An excluded row returns here, before the key is
    // built, and so creates no group.
    key_values_[i] = key_slots_[i].find(row, group_by[i]);
    if (exclude_null_groups_ && (!key_values_[i] || key_values_[i]->is_null())) return;
  }
  key_.clear();
  if (group_by.empty()) {
    key_ = kAllGroupsKey;
  } else {
    for (std::size_t i = 0; i < group_by.size(); ++i) {
      // The NUL keeps the parts apart: without it "a", "bc" and "ab", "c" would share the key
      // "abc".
      if (i) key_.push_back('\0');
      const plan::Value* v = key_values_[i];
      if (!v || v->is_null()) {
        key_ += kNullKeyPart;
      } else {
        plan::append_value_text(*v, key_);
      }
    }
  }
  // The position stored for a new key is the current size, exactly where emplace_back puts the
  // group next. A position stays valid when the vector grows; a pointer would not.
  const auto [slot, fresh] = index_.try_emplace(key_, groups_.size());
  if (fresh) {
    Group& made = groups_.emplace_back();
    made.keys.reserve(group_by.size());
    for (const plan::Value* v : key_values_) made.keys.push_back(v ? *v : plan::Value::null());
    made.accumulators.reserve(functions_.size());
    for (const Function& f : functions_) made.accumulators.emplace_back(f.fn, f.spec->separator);
  }
  Group* group = &groups_[slot->second];
  for (std::size_t i = 0; i < functions_.size(); ++i) {
    Function& f = functions_[i];
    if (f.filter) {
      expr::EvalContext ctx(&variables_);
      ctx.add_input(expr::kRowInput, row);
      // Skips this function only. The group already exists by now, so one whose rows all fail the
      // filter still appears, with a count of 0.
      if (!engine::eval_condition(*f.filter, ctx)) continue;
    }
    group->accumulators[i].add(f.slot.find(row, f.spec->field));
  }
}

// Consumes the groups, moving their key values out. If no row was added there is no group, so the
// result is empty even without group-by fields.
std::vector<plan::Row> AggregateGroups::finish() {
  std::vector<plan::Row> out;
  out.reserve(groups_.size());
  for (Group& group : groups_) {
    plan::Row row;
    for (std::size_t i = 0; i < settings_.group_by.size(); ++i) {
      plan::put_row_field(row, settings_.group_by[i], std::move(group.keys[i]));
    }
    for (std::size_t i = 0; i < functions_.size(); ++i) {
      plan::put_row_field(row, functions_[i].spec->alias, group.accumulators[i].result());
    }
    // The having expression sees the finished output row, so it can name group-by fields and
    // aliases but not other input fields.
    if (having_) {
      expr::EvalContext ctx(&variables_);
      ctx.add_input(expr::kRowInput, row);
      if (!engine::eval_condition(*having_, ctx)) continue;
    }
    out.push_back(std::move(row));
  }
  groups_.clear();
  index_.clear();
  return out;
}

}  // namespace velmora::nodes::aggregate
