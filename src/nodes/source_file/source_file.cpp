/*
 * Turns a node's settings and input into a list of local paths, reads those files on a blocking
 * thread and streams their rows to the main output. run_source_file takes the input first, then
 * checks the format, gathers the paths and starts run_file_read_task. The two share a FileReadJob
 * and a RowBatchHandoff: rows and progress pass through the handoff during the read, while
 * warnings and the error come back in a FileReadOutcome that is published after the join. The
 * reader finishes the handoff when it returns, and the coroutine stops it when it ends.
 */
#include "nodes/source_file/source_file.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"
#include "base/wildcard_match.h"
#include "engine/node_kit.h"
#include "formats/file_reader.h"
#include "formats/line_source.h"
#include "monitor/node_events.h"
#include "plan/path_template.h"

namespace velmora::nodes::source_file {

using engine::NodeClock;
using monitor::NodeStats;

namespace {

constexpr std::uint64_t kProgressEveryRows = 500;
constexpr auto kProgressInterval = std::chrono::milliseconds(500);

std::string prefixed(bool prefix, const std::string& path, const std::string& message) {
  return prefix ? path + ": " + message : message;
}

}  // namespace

bool glob_name_matches(std::string_view pattern_text, std::string_view name_text) {
  return text::wildcard_match(pattern_text, name_text);
}

Result<std::vector<std::string>> expand_file_glob(std::string_view glob_text) {
  const std::string glob(text::trim(glob_text));
  std::size_t slash = glob.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : glob.substr(0, slash);
  std::string pattern = slash == std::string::npos ? glob : glob.substr(slash + 1);
  if (dir.find_first_of("*?") != std::string::npos)
    return make_error(fmt::format("glob '{}': wildcards are allowed only in the file name, not in the directory", glob));

  // System calls end a path at its first NUL, so without this test a shortened path, and so
  // another directory, would be listed.
  if (formats::path_holds_nul(dir)) {
    return make_error(fmt::format("glob '{}': cannot read '{}': {}", formats::printable_path(glob),
                                  formats::printable_path(dir), formats::kPathHoldsNul));
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return make_error(fmt::format("glob '{}': cannot read '{}': {}", glob, dir, ec.message()));
  std::vector<std::string> paths;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code status_ec;
    // symlink_status looks at the entry itself; status would follow a link and report its target,
    // and links could no longer be told apart. An entry whose status cannot be read is skipped
    // without failing the glob.
    auto status = it->symlink_status(status_ec);
    if (status_ec || std::filesystem::is_directory(status) || std::filesystem::is_symlink(status)) continue;
    std::string name = it->path().filename().string();
    if (!text::is_valid_utf8(name) || !glob_name_matches(pattern, name)) continue;
    // Joining "/" in the usual way would give "//name".
    paths.push_back(dir == "/" ? "/" + name : dir + "/" + name);
  }
  // Directory iteration has no defined order; sorting makes the reading order, and which files a
  // row limit reaches, repeatable.
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The lane variable and the plain path each give exactly one path, and whether that file exists
// first shows when it is read. The glob alone can give several paths or an empty list, which is a
// success here and becomes a warning in run_source_file.
Result<std::vector<std::string>> resolve_source_file_paths(const SourceFileSettings& settings,
                                                           const plan::LaneVariables& variables) {
  if (settings.from_flow())
    return make_error(
        fmt::format("path source is the incoming flow, but no row arrived (field '{}')", settings.path_field));
  if (settings.path_source == "lane_var") {
    const std::string& name = settings.lane_var_name;
    if (name.empty()) return make_error("path source is a lane variable, but no variable is selected");
    auto it = variables.find(name);
    if (it == variables.end() || it->second.is_null())
      return make_error(fmt::format("lane variable '{}' is not set", name));
    return std::vector<std::string>{plan::value_to_text(it->second)};
  }
  auto glob = plan::expand_path_variables(settings.glob, variables);
  if (!glob) return std::move(glob).take_error();
  if (!text::is_blank(*glob)) return expand_file_glob(*glob);
  auto path = plan::expand_path_variables(settings.path, variables);
  if (!path) return std::move(path).take_error();
  if (text::is_blank(*path)) return make_error("no file path configured");
  return std::vector<std::string>{std::move(*path)};
}

// One row without a usable path rejects the whole list before any file is opened. A path that
// arrives twice is kept twice and so read twice. Row numbers in the error count from 1, so index 0
// is reported as row 1.
Result<std::vector<std::string>> collect_paths_from_rows(const SourceFileSettings& settings,
                                                         const std::vector<plan::Row>& rows) {
  const std::string& field = settings.path_field;
  std::vector<std::string> paths;
  paths.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const plan::Value* value = plan::get_row_field(rows[i], field);
    if (!value || value->is_null())
      return make_error(fmt::format("incoming row {} has no '{}' field with the file path", i + 1, field));
    paths.push_back(plan::value_to_text(*value));
  }
  return paths;
}

FileReadOutcome run_file_read_task(const FileReadJob& job, engine::RowBatchHandoff& handoff) {
  // A destructor makes sure the handoff is finished on an exception too, not just on the returns
  // below.
  struct FinishOnExit {
    engine::RowBatchHandoff& handoff;
    ~FinishOnExit() { handoff.finish(); }
  } finish_on_exit{handoff};

  FileReadOutcome outcome;
  // No limit becomes the largest count, so a remaining of 0 further down can only mean a used-up
  // budget. The count carries over between files: with a limit of 100, a first file of 60 rows
  // leaves 40 for the next.
  std::uint64_t remaining = job.spec.limit == 0 ? UINT64_MAX : job.spec.limit;
  bool receiver_gone = false;
  const formats::FileRowCallback on_row = [&](plan::Row&& row) {
    if (handoff.push(std::move(row))) return true;
    // Returning false stops the current file; the flag is what keeps the loop below from opening
    // the next one.
    receiver_gone = true;
    return false;
  };
  for (const std::string& path : job.paths) {
    std::vector<std::string> warnings;
    auto read = formats::read_file_rows(path, job.spec, remaining, on_row, warnings);
    // Copied before the failure check, so the warnings of a file that then fails are kept.
    for (const std::string& w : warnings) outcome.warnings.push_back(prefixed(job.prefix_paths, path, w));
    if (!read) {
      // Rows read before the failure still go out, those of an unfilled batch included.
      handoff.flush();
      outcome.error = prefixed(job.prefix_paths, path, read.error());
      return outcome;
    }
    // Files after this point are not opened, so a missing one among them causes no error.
    if (remaining == 0 || receiver_gone) break;
  }
  handoff.flush();
  return outcome;
}

namespace {

Error fail_source_file(const engine::NodeContext& ctx, std::string_view message) {
  return engine::fail_node_published(ctx, "source_file", message);
}

void publish_warning(const engine::NodeContext& ctx, std::string message) {
  monitor::emit_node_log(ctx.source, ctx.label(), "warn", 0, std::move(message), "panel");
}

}  // namespace

asio::awaitable<Result<monitor::NodeStats>> run_source_file(engine::NodeContext ctx, engine::NodePorts ports) {
  const std::string& id = ctx.node_id();
  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return make_error(fmt::format("source_file {}: {}", id, spec.error()));

  const SourceFileSettings settings = read_source_file_settings(*spec);
  const bool from_flow = settings.from_flow();
  // No value and an empty list differ: without a value the paths come from the settings, where the
  // source "flow" fails, while an empty list gives zero paths and just a warning.
  std::optional<std::vector<plan::Row>> flow_rows;
  if (from_flow) {
    flow_rows = co_await engine::read_parameter_rows(std::move(ports.main_input));
  } else {
    // The row itself is not used; awaiting it makes the node wait for its input and pass on a
    // failure from it.
    auto parameter = co_await engine::read_parameter_row(id, "source_file", std::move(ports.main_input));
    if (!parameter) co_return std::move(parameter).take_error();
  }
  ports.main_input.reset();

  // The settings' refusals come only now that the input has been taken.
  const Result<formats::FileFormatSpec>& format = settings.format;
  if (!format) co_return make_error(fmt::format("source_file {}: {}", id, format.error()));
  if (!is_source_file_format(format->format))
    co_return fail_source_file(ctx, fmt::format("format '{}' is not available \u2014 choose CSV, TSV, Excel, JSON, JSON "
                                                "Lines, XML, text, binary or PDF (binary)",
                                                format->format));

  auto paths = flow_rows ? collect_paths_from_rows(settings, *flow_rows) : resolve_source_file_paths(settings, ctx.variables);
  if (!paths) co_return fail_source_file(ctx, paths.error());
  // Has to follow read_source_file_settings, whose reads mark the props that count as used.
  plan::report_unused_props(*spec, "source_file", id);

  if (paths->empty())
    publish_warning(ctx, from_flow ? "no file path arrived from the flow: nothing to read" : "no file matches the glob pattern");
  // With no output connected, the paths have been resolved and any warning published, but no file
  // is opened.
  if (!ports.main_output) co_return monitor::NodeStats{};

  auto job = std::make_shared<FileReadJob>();
  job->spec = *format;
  // Taken before the move on the next line, after which the size of the list can no longer be
  // relied on.
  job->prefix_paths = paths->size() >= 2;
  job->paths = std::move(*paths);

  const auto start = NodeClock::now();
  // Progress as the reading thread hands batches over: every 500 rows, or after half a second.
  struct Progress {
    monitor::NodeEventSource source;
    NodeClock::time_point start;
    NodeClock::time_point last;
    std::uint64_t reported = 0;
    void operator()(std::uint64_t sent) {
      const auto now = NodeClock::now();
      // The integer division detects a crossed multiple of 500: going from 480 to 520 rows changes
      // 0 to 1 and reports, while 520 to 900 stays at 1 and reports only if half a second has
      // passed.
      if (sent / kProgressEveryRows != reported / kProgressEveryRows || now - last >= kProgressInterval) {
        monitor::emit_node_progress(source, sent, sent, 0, engine::rows_per_second(sent, start));
        last = now;
      }
      // Updated on calls that report nothing too, so the next call compares against the batch just
      // before it.
      reported = sent;
    }
  };
  auto handoff = std::make_shared<engine::RowBatchHandoff>(*ports.main_output, Progress{ctx.source, start, start});
  // However this task ends (downstream gone, aborted), the reading thread is let go.
  struct StopOnExit {
    std::shared_ptr<engine::RowBatchHandoff> handoff;
    ~StopOnExit() { handoff->stop(); }
  } stop_on_exit{handoff};

  // The lambda holds its own references to the job and the handoff, because the reading thread may
  // still be running when this coroutine's frame is destroyed.
  runtime::JoinHandle<FileReadOutcome> reading =
      runtime::spawn(runtime::run_blocking([job, handoff] { return run_file_read_task(*job, *handoff); }));

  runtime::TaskResult<FileReadOutcome> ended = co_await reading.join();
  // An exception from the reading thread continues here as itself; any other end without a value
  // is treated as an abort.
  if (ended.is_panic()) std::rethrow_exception(ended.fault());
  if (!ended.ok()) throw std::system_error(asio::error::operation_aborted);
  FileReadOutcome& outcome = ended.value();
  // Published ahead of the error, so a failed run still shows them.
  for (std::string& warning : outcome.warnings) publish_warning(ctx, std::move(warning));
  if (outcome.error) co_return fail_source_file(ctx, *outcome.error);

  monitor::NodeStats stats;
  // Counts what the handoff delivered, read after the join when the number no longer changes.
  stats.rows_out = handoff->delivered();
  stats.elapsed_ms = engine::elapsed_ms_since(start);
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

engine::NodeKindDefinition kind_definition() {
  return {.kind = "source_file", .shape = engine::PortShape::main_in_out, .body = run_source_file};
}

}  // namespace velmora::nodes::source_file
