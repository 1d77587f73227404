/*
 * Runs the report node as a coroutine: settings are read, the input is drained into memory, the
 * report is built in full, and one row carrying it goes out. Nothing is pushed before the build
 * has succeeded, so a failed workbook leaves no partial report downstream. The workbook is written
 * in a blocking job that the coroutine awaits, while the HTML is built in place.
 */
#include "nodes/report_generator/report_generator_node.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/wall_clock.h"
#include "engine/node_kit.h"
#include "nodes/report_generator/report_document.h"
#include "nodes/report_generator/report_settings.h"
#include "nodes/report_generator/report_xlsx.h"

namespace velmora::nodes::report_generator {

using namespace engine;

// Context and ports are taken by value so that they live in the coroutine frame across its
// suspensions.
asio::awaitable<Result<monitor::NodeStats>> run_report_generator(NodeContext ctx, NodePorts ports) {
  const std::string id = ctx.node_id();
  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return make_error(fmt::format("report_generator {}: {}", id, spec.error()));
  const ReportSettings settings = read_report_settings(*spec);
  if (!ports.main_input)
    co_return make_error(fmt::format("report_generator {}: no connected input. Connect a data flow.", id));
  const auto start = NodeClock::now();

  // Totals, averages and the row count need the complete flow, so memory use grows with the input.
  std::vector<plan::Row> rows;
  {
    RowBatchReader input(*ports.main_input);
    while (co_await input.next()) {
      for (plan::Row& row : input.rows()) rows.push_back(std::move(row));
    }
  }

  // Counted before the Excel branch moves the rows away; the size read afterwards would not be the
  // input count.
  const std::size_t rows_in = rows.size();
  const ReportColours colours = select_report_colours(settings);
  std::string content;
  std::string content_type;
  std::string extension;
  if (settings.output_format == "excel") {
    // The job owns what it reads: a cancelled wait leaves it running on its own. Built
    // outside the co_await expression, as every blocking job of the nodes is.
    auto held = std::make_shared<const std::vector<plan::Row>>(std::move(rows));
    // The columns and the dq field are copied because settings lives in this coroutine's frame,
    // which the job may outlast.
    auto write_job = [held, columns = settings.columns, dq_field = settings.dq_field] {
      return write_report_xlsx(*held, columns, dq_field);
    };
    auto writing = runtime::run_blocking(std::move(write_job));
    Result<std::string> workbook = co_await std::move(writing);
    if (!workbook) co_return make_error(workbook.error());
    // A workbook is binary, so base64 lets it travel in a text value; the HTML goes as it is.
    content = base64::encode(*workbook);
    content_type = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
    extension = "xlsx";
  } else {
    const auto today = wall_clock::utc_now().value_or(datetime::LocalDateTime{});
    content = build_html_report(rows, settings, colours, today);
    content_type = "text/html";
    extension = "html";
  }
  // Any dot counts as an extension: "report" becomes report.html, while "sales.v2" is kept
  // unchanged.
  const std::string filename = settings.filename.find('.') != std::string::npos
                                   ? settings.filename
                                   : fmt::format("{}.{}", settings.filename, extension);

  plan::Row report = plan::new_empty_row();
  plan::put_row_field(report, "content", plan::Value::string(std::move(content)));
  plan::put_row_field(report, "content_type", plan::Value::string(std::move(content_type)));
  plan::put_row_field(report, "filename", plan::Value::string(filename));
  plan::put_row_field(report, "row_count", plan::Value::integer(static_cast<std::int64_t>(rows_in)));
  plan::put_row_field(report, "generated_at", plan::Value::string(wall_clock::rfc3339_utc_now()));
  plan::put_row_field(report, "template", plan::Value::string(settings.template_id));
  plan::put_row_field(report, "format", plan::Value::string(settings.output_format));
  {
    // A receiver that has gone drops the report; the node still succeeds.
    RowBatchWriter output(*ports.main_output);
    if (output.push(std::move(report))) (void)co_await output.flush();
  }

  monitor::NodeStats stats;
  stats.rows_in = rows_in;
  stats.rows_out = 1;
  stats.rows_rejected = 0;
  stats.elapsed_ms = elapsed_ms_since(start);
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

// Input is not required at this level; the body checks for it and answers with its own message.
NodeKindDefinition kind_definition() {
  return {.kind = "report_generator",
          .shape = PortShape::main_in_out_or_drain,
          .requires_input = false,
          .body = run_report_generator};
}

}  // namespace velmora::nodes::report_generator
