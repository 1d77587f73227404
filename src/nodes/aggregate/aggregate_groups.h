#pragma once
// The groups of an aggregate run, filled one row at a time: per group key (the group-by
// values' texts joined by NUL), the first row's group-by values and one accumulator per
// function. No row is kept.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "expr/compiled_expr.h"
#include "expr/eval_context.h"
#include "nodes/aggregate/aggregate_functions.h"
#include "nodes/aggregate/aggregate_settings.h"
#include "plan/row.h"

namespace velmora::nodes::aggregate {

// U+0001 "all": the key of every row without group-by fields; U+0001 "null": the part of a
// missing or Null group-by field.
inline constexpr std::string_view kAllGroupsKey = "\x01" "all";
inline constexpr std::string_view kNullKeyPart = "\x01" "null";

class AggregateGroups {
 public:
  // The settings must outlive the groups (the accumulators borrow the separators).
  AggregateGroups(const AggregateSettings& settings, const expr::Variables& variables);

  // Folds the row into its group; a row with a missing or Null group-by field is left out
  // under nullGroups "exclude". Filters run here: the caller installs the sequence hook.
  void add(const plan::Row& row);

  std::size_t group_count() const { return groups_.size(); }

  // One output row per group in first-seen order (group-by values, then the aliases through
  // set_row_field), those the having expression does not keep left out.
  std::vector<plan::Row> finish();

 private:
  struct Group {
    std::vector<plan::Value> keys;  // the first row's group-by values
    std::vector<AggregateAccumulator> accumulators;
  };
  struct Function {
    const AggFunction* spec;
    AggregateFunction fn;
    std::optional<expr::CompiledExpr> filter;
    plan::FieldSlot slot;
  };

  const AggregateSettings& settings_;
  const expr::Variables& variables_;
  bool exclude_null_groups_;
  std::vector<Function> functions_;
  std::vector<plan::FieldSlot> key_slots_;
  std::optional<expr::CompiledExpr> having_;
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<Group> groups_;
  std::string key_;                             // reused for every row
  std::vector<const plan::Value*> key_values_;  // likewise
};

}  // namespace velmora::nodes::aggregate
