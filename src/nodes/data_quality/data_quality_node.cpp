/*
 * Checks each row against the configured quality rules, lets the rules repair it, and sends it on
 * with a JSON result member added. run_data_quality prepares everything before it reads a row: the
 * config, the active rules, the datasets they refer to and the rule counts, all kept in one DqRun.
 * A failure there ends the node with no row read. DqRun::check_row then turns a row into issues,
 * the issues into scores, and both into the result. Rows are handled one by one in input order,
 * because a repair may look at the row before.
 */
#include "nodes/data_quality/data_quality_node.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/diagnostics.h"
#include "engine/dataset_registry.h"
#include "engine/node_kit.h"
#include "expr/sequence_hook.h"
#include "nodes/data_quality/dq_references.h"
#include "nodes/data_quality/dq_result.h"
#include "nodes/data_quality/dq_rules.h"
#include "nodes/data_quality/dq_settings.h"

namespace velmora::nodes::data_quality {

using namespace engine;
namespace {

constexpr std::uint64_t kDqProgressEveryRows = 1000;

struct DqRun {
  DqConfig config;
  std::vector<DqRuleRun> rules;  // the active ones, in configuration order
  DqRuleCounts counts{};
  DqReferences references;
  expr::Variables variables;
  // Set while the rules are prepared; when it stays false, check_row saves itself a copy of each
  // row.
  bool keep_previous = false;  // only copy_from_previous reads the previous row
  std::optional<plan::Row> previous;
  std::vector<DqIssue> issues;

  // Checks, repairs and scores the row and writes its result member.
  void check_row(plan::Row& row, CounterScope* counters) {
    expr::SequenceHookScope hook(counters);
    std::optional<plan::Row> original;
    // Copied before the rules run, since they repair the row in place and the incoming values
    // would be lost.
    if (config.show_original) original = row;
    // The vector is shared by all rows, so issues left from the last row would otherwise count
    // against this one.
    issues.clear();
    // The first row has no previous one, so the rules get a null pointer for it.
    DqRowInputs in{&references, &variables, previous ? &*previous : nullptr};
    apply_dq_rules(rules, row, in, issues);
    const DqScores scores = score_dq_dimensions(issues, counts, config.weights, false);
    DqResultOptions options;
    options.thresholds = &config.thresholds;
    // Scores the same issues a second time, as they stood before repair; only the total goes into
    // the result.
    if (config.score_before_repair) options.score_original = score_dq_dimensions(issues, counts, config.weights, true).total;
    if (original) options.original_row = &*original;
    plan::put_row_field(row, config.output_field, plan::Value::json(build_dq_result(issues, scores, options)));
    // The previous row is kept as it leaves: repaired and with its result member.
    if (keep_previous) previous = row;
  }
};

}  // namespace

asio::awaitable<Result<monitor::NodeStats>> run_data_quality(NodeContext ctx, NodePorts ports) {
  const std::string id = ctx.node_id();
  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return make_error(fmt::format("data_quality {}: {}", id, spec.error()));
  auto config = read_dq_config(spec->config());
  if (!config) co_return make_error(fmt::format("data_quality {}: invalid config: {}", id, config.error()));
  // The node reads no props: every prop given is reported unused.
  plan::report_unused_props(*spec, "data_quality", id);
  if (!ports.main_input) co_return make_error(fmt::format("data_quality {} requires a connected input", id));

  auto run = std::make_unique<DqRun>();
  run->config = std::move(*config);
  // Disabled rules are left out here, so they neither load a dataset nor enter the counts.
  for (DqRule& rule : run->config.rules) {
    if (!rule.enabled) continue;
    run->rules.push_back(prepare_dq_rule(std::move(rule)));
    if (run->rules.back().repair == DqRepair::copy_from_previous) run->keep_previous = true;
  }
  run->config.rules.clear();
  // Having no active rule is only a warning: the rows still pass through check_row and get their
  // result member.
  if (run->rules.empty()) {
    diag::stderr_line(
        fmt::format("[data_quality][WARN] {}: nessuna regola attiva — ogni riga passa con score 1.0", id));
  }
  for (const DqRuleRun& rule : run->rules) {
    const std::string& name = rule.rule.mat_name;
    // An empty name means the rule uses no dataset. A name shared by three rules is looked up
    // once.
    if (name.empty() || run->references.contains(name)) continue;
    auto lookup = lookup_dataset(ctx.datasets, name);
    auto found = co_await std::move(lookup);
    if (!found) co_return std::move(found).take_error();
    diag::stderr_line(
        fmt::format("[data_quality] {}: reference dataset '{}' ({} rows)", id, name, (*found)->rows.size()));
    run->references.add(name, std::move(*found));
  }
  run->counts = count_dq_rules(run->rules);
  const auto start = NodeClock::now();
  // Must come before the loop, as check_row hands the rules a pointer to these variables.
  run->variables = std::move(ctx.variables);

  monitor::NodeStats stats;
  RowBatchReader input(*ports.main_input);
  RowBatchWriter output(*ports.main_output);
  input.flush_before_waiting(output);
  bool open = true;
  while (open && co_await input.next()) {
    for (plan::Row& row : input.rows()) {
      ++stats.rows_in;
      run->check_row(row, ctx.counters.get());
      // A closed output ends the node without error; the rest of the input is not read.
      if (!output.push(std::move(row))) {
        open = false;
        break;
      }
      // Reports at rows 1000, 2000 and so on; an input of 999 rows gives no progress event, only
      // the completion.
      if (stats.rows_in % kDqProgressEveryRows == 0) {
        monitor::emit_node_progress(ctx.source, stats.rows_in, output.handed(), 0,
                                    rows_per_second(stats.rows_in, start));
      }
      // A failed flush also means the output is closed and ends the loop in the same way as a
      // refused push.
      if (output.full() && !co_await output.flush()) {
        open = false;
        break;
      }
    }
  }
  // Sends the rows of the last batch that never became full.
  co_await output.flush();
  stats.rows_out = output.handed();
  stats.elapsed_ms = elapsed_ms_since(start);
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

NodeKindDefinition kind_definition() {
  return {.kind = "data_quality",
          .shape = PortShape::main_in_out_or_drain,
          .requires_input = true,
          .body = run_data_quality};
}

}  // namespace velmora::nodes::data_quality
