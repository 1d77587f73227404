/*
 * Drains the input into memory, settles on a remote path, builds one payload and uploads it, then
 * reports the outcome downstream. run_sink_ftp drives this order: connection_step returns a
 * TargetState, whose path names the upload and whose size decides whether an appended file still
 * needs a header, so probing has to come before build_payload. Probing and uploading both go
 * through run_step, which owns the retry loop and the pause between attempts. Rows stay in memory
 * until the upload has succeeded, because passthrough output sends them on afterwards.
 */
#include "nodes/sink_ftp/sink_ftp_node.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/wall_clock.h"
#include "connectors/ftp_session.h"
#include "connectors/remote_protocol.h"
#include "connectors/remote_upload.h"
#include "engine/node_kit.h"
#include "monitor/retry_policy.h"
#include "nodes/sink_ftp/sink_ftp_payload.h"
#include "nodes/sink_ftp/sink_ftp_settings.h"
#include "runtime/race.h"
#include "runtime/timer.h"

namespace velmora::nodes::sink_ftp {
namespace {

using engine::NodeClock;

constexpr std::string_view kKind = "sink_ftp";
// Together with the plain name this gives at most 1000 candidates in create_new mode: the target
// itself and variants 1 to 999.
constexpr std::uint64_t kMaxNumberedName = 999;

Error fail_sink_ftp(const engine::NodeContext& ctx, std::string_view message) {
  return engine::fail_node_published(ctx, "sink_ftp", message);
}

using engine::panel_log;

// What probing learned about the chosen remote path. The size means something only when exists is
// true; otherwise it stays 0.
struct TargetState {
  std::string path;
  bool exists = false;
  std::uint64_t size = 0;
};

// Order matters here: the plain name comes first and the numbered ones follow in rising order, and
// connection_step takes the first free one. In the other write modes the list holds the target
// alone.
std::vector<std::string> candidate_paths(const SinkFtpSettings& s) {
  std::vector<std::string> out{s.target_path};
  if (s.write_mode == FtpWriteMode::create_new)
    for (std::uint64_t n = 1; n <= kMaxNumberedName; ++n) out.push_back(numbered_file_name(s.target_path, n));
  return out;
}

// FTP SIZE of each candidate over one session; a 213 reply with a number means it exists.
Result<connectors::ProbeResult> probe_ftp_paths_task(connectors::FtpResource resource,
                                                     std::vector<std::string> candidates, bool stop_at_absent) {
  auto session = connectors::open_ftp_session(resource);
  if (!session) return make_error(session.error());
  connectors::ProbeResult found;
  for (const std::string& candidate : candidates) {
    std::optional<std::uint64_t> size;
    // A failed SIZE is not an error of the task; it leaves the size empty and the loop goes on to
    // record that.
    if (auto reply = session->expect("SIZE", candidate, {213})) {
      std::string_view digits = reply->text;
      while (!digits.empty() && digits.back() == ' ') digits.remove_suffix(1);
      while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
      // Only a reply made up wholly of digits counts, so the text is checked before it is
      // converted. After trimming, ' 120 ' gives 120, while '120 bytes' leaves the size empty.
      if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos)
        size = std::stoull(std::string(digits));
    }
    // An empty size is stored too, so a name that was probed and not found differs from one never
    // reached, which has no entry at all.
    found[candidate] = size;
    // In create_new mode the first absent name is the answer, so up to 999 further round trips are
    // saved. If the plain name and variant 1 exist, probing ends at variant 2.
    if (!size && stop_at_absent) break;
  }
  connectors::close_ftp_session(std::move(*session));
  return found;
}

// Finds the path to write and whether something is already there. Settings are taken by value, so
// each attempt of run_step works on its own copy for as long as the coroutine lives.
asio::awaitable<Result<TargetState>> connection_step(SinkFtpSettings s) {
  auto protocol = connectors::remote_protocol(s.resource);
  if (!protocol) co_return make_error(protocol.error());
  std::vector<std::string> candidates = candidate_paths(s);
  const bool create_new = s.write_mode == FtpWriteMode::create_new;
  // A placeholder, since the two protocol branches below each assign the real result.
  Result<connectors::ProbeResult> probed = make_error("");
  if (*protocol == connectors::RemoteProtocol::Ftp) {
    // The body owns copies of the resource and the names, and is mutable so that it can move them
    // into the task. A second call of the same body would find them moved from, so each attempt
    // builds a new one.
    auto body = [resource = s.resource, candidates, create_new]() mutable {
      return probe_ftp_paths_task(std::move(resource), std::move(candidates), create_new);
    };
    auto probing = connectors::run_remote_task<connectors::ProbeResult>(std::move(body));
    probed = co_await std::move(probing);
  } else {
    auto probing = connectors::probe_sftp_paths(s.resource, candidates, create_new ? "new" : "");
    probed = co_await std::move(probing);
  }
  if (!probed) co_return make_error(probed.error());
  // Turns a map entry into a TargetState; a missing entry and an empty size both read as a file
  // that does not exist.
  auto state_of = [&](const std::string& path) {
    TargetState t{path};
    if (auto it = probed->find(path); it != probed->end() && it->second) {
      t.exists = true;
      t.size = *it->second;
    }
    return t;
  };
  if (create_new) {
    // Walks the candidates in their own order rather than the map's, so the lowest free number
    // wins. Names without an entry are skipped, because nothing is known about them.
    for (const std::string& candidate : candidates) {
      auto it = probed->find(candidate);
      if (it != probed->end() && !it->second) co_return TargetState{candidate};
    }
    co_return make_error(fmt::format("no free file name for '{}' (tried up to _{})", s.target_path, kMaxNumberedName));
  }
  TargetState target = state_of(s.target_path);
  // Only the error mode refuses an existing file here. The other modes pass the state on, and
  // append later uses its size.
  if (s.write_mode == FtpWriteMode::error && target.exists)
    co_return make_error(fmt::format("the remote file '{}' already exists (write mode: Error)", s.target_path));
  co_return target;
}

// Recognises failures that another attempt would not cure by their wording. The phrases must match
// the messages made in connection_step: if those are reworded without changing this test, a taken
// name is retried until the policy runs out.
bool never_retried(const std::string& message) {
  return message.find("already exists") != std::string::npos || message.find("no free file name") != std::string::npos;
}

// Runs a step, and again after each failure while the policy allows; the wait between two
// attempts ends early when the run is terminated.
template <class T>
asio::awaitable<Result<T>> run_step(const engine::NodeContext* ctx, std::string_view name,
                                     monitor::RetryPolicy policy, std::function<asio::awaitable<Result<T>>()> step) {
  // Counts retries, not attempts: a policy count of 2 allows three calls of step in all.
  std::uint32_t attempts = 0;
  for (;;) {
    // A coroutine can be awaited once, so step is a factory that is called again for each attempt.
    auto attempt = step();
    Result<T> result = co_await std::move(attempt);
    if (result) co_return result;
    const std::string message = result.error();
    if (attempts < policy.count && !never_retried(message)) {
      ++attempts;
      panel_log(*ctx, "warn",
                fmt::format("{} failed: {} — retry {}/{} in {} s", name, message, attempts, policy.count, policy.delay));
      // The delay is capped at 2^30 seconds, so an enormous setting cannot overflow the duration:
      // even in nanoseconds that is about 1.07e18, which fits a signed 64-bit count.
      auto pause = runtime::sleep_for(std::chrono::seconds(
          static_cast<std::chrono::seconds::rep>(std::min<std::uint64_t>(policy.delay, 1u << 30))));
      auto cancelled = ctx->termination.cancelled();
      auto racing = runtime::race(std::move(pause), std::move(cancelled));
      auto first = co_await std::move(racing);
      // Index 1 is the second racer, the cancellation. The run is ending, so the last failure is
      // returned without another attempt.
      if (first.index() == 1) co_return make_error(message);
      continue;
    }
    // The retry count is added only when there were retries, so a first failure that is not
    // retried keeps its plain message.
    if (attempts > 0) co_return make_error(fmt::format("{} (after {} retries)", message, attempts));
    co_return make_error(message);
  }
}

// Builds the complete bytes of the remote file. The caller decides about the header, because that
// depends on the probed target as well as on the settings.
Result<std::string> build_payload(const engine::NodeContext& ctx, const std::vector<plan::Row>& rows,
                                  const SinkFtpSettings& s, bool write_header) {
  RecordWriterOptions options = s.writer;
  options.write_header = write_header;
  Result<std::string> payload = make_error("");
  // Raw field mode takes precedence over the format, even excel. Only the text formats pass
  // through the encoding step; raw values and workbooks keep their bytes.
  if (s.raw_field_mode) payload = build_raw_payload(rows, options);
  else if (s.format == "excel") payload = build_xlsx_payload(rows, write_header);
  else payload = connectors::encode_upload_text(write_remote_records(rows, options), s.encoding, ctx.source);
  if (!payload) return payload;
  // Compression comes last so that it wraps the encoded bytes; any other compression value leaves
  // the payload as it is.
  if (s.compression == "zip") return zip_payload(*payload, s.zip_entry_name);
  if (s.compression == "gzip") return gzip_payload(*payload);
  return payload;
}

// Describes a finished upload, which is why the status is fixed to ok and the error message is
// empty: failures return from run_sink_ftp before this row is built.
plan::Row result_row(std::uint64_t rows, std::uint64_t bytes, const std::string& path, std::uint64_t duration_ms) {
  plan::Row row = plan::new_empty_row();
  plan::put_row_field(row, "status", plan::Value::string("ok"));
  plan::put_row_field(row, "rows_written", plan::Value::integer(static_cast<std::int64_t>(rows)));
  plan::put_row_field(row, "bytes_written", plan::Value::integer(static_cast<std::int64_t>(bytes)));
  plan::put_row_field(row, "file_path", plan::Value::string(path));
  plan::put_row_field(row, "file_name", plan::Value::string(path_file_name(path)));
  plan::put_row_field(row, "completed_at", plan::Value::date_time(wall_clock::rfc3339_local_now()));
  plan::put_row_field(row, "error_message", plan::Value::string(""));
  plan::put_row_field(row, "duration_ms", plan::Value::integer(static_cast<std::int64_t>(duration_ms)));
  return row;
}

}  // namespace

asio::awaitable<Result<monitor::NodeStats>> run_sink_ftp(engine::NodeContext ctx, engine::NodePorts ports) {
  if (!ports.main_input) co_return make_error(fmt::format("sink_ftp {} requires a connected input", ctx.node_id()));
  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return make_error(fmt::format("sink_ftp {}: {}", ctx.node_id(), spec.error()));
  auto read = read_sink_ftp_settings(*spec, ctx.run_id());
  if (!read) co_return fail_sink_ftp(ctx, read.error());
  const SinkFtpSettings settings = std::move(*read);
  plan::report_unused_props(*spec, kKind, ctx.node_id());
  const auto start = NodeClock::now();

  std::vector<plan::Row> rows;
  {
    engine::RowBatchReader reader(*ports.main_input);
    auto last_progress = start;
    while (co_await reader.next()) {
      for (plan::Row& row : reader.rows()) {
        rows.push_back(std::move(row));
        const auto now = NodeClock::now();
        // Progress goes out at each 500th row or once 500 ms have passed since the last report, so
        // both fast and slow inputs stay visible. 1000 rows after 2 seconds are reported as 500
        // rows per second.
        if (rows.size() % 500 == 0 || now - last_progress >= std::chrono::milliseconds(500)) {
          const double seconds = std::chrono::duration<double>(now - start).count();
          monitor::emit_node_progress(ctx.source, rows.size(), 0, 0,
                                      seconds > 0 ? static_cast<double>(rows.size()) / seconds : 0.0);
          last_progress = now;
        }
      }
    }
  }

  // Without a readable policy the count is 0, which means one attempt and no pause.
  const monitor::RetryPolicy policy =
      monitor::read_retry_policy(ctx.settings_json, ctx.config).value_or(monitor::RetryPolicy{0, 0});
  // The reference to settings stays valid because this coroutine awaits the step before its own
  // frame ends; the same holds for the upload lambda further down.
  std::function<asio::awaitable<Result<TargetState>>()> connect = [&settings]() { return connection_step(settings); };
  auto connecting = run_step<TargetState>(&ctx, "Connection", policy, connect);
  auto target = co_await std::move(connecting);
  if (!target) co_return fail_sink_ftp(ctx, target.error());

  const bool append = settings.write_mode == FtpWriteMode::append;
  // A header is left out when appending to a file that already has content. Appending to an absent
  // or 0-byte file still writes it, while one of 120 bytes gets records only.
  const bool write_header = settings.writer.write_header && !(append && target->exists && target->size != 0);
  auto payload = build_payload(ctx, rows, settings, write_header);
  if (!payload) co_return fail_sink_ftp(ctx, payload.error());
  panel_log(ctx, "info",
            fmt::format("FTP: writing {} ({} bytes) to {}:{}", target->path, payload->size(), settings.resource.host,
                        settings.resource.port));
  monitor::RetryPolicy upload_policy = policy;
  if (append) {
    if (policy.count > 0)
      panel_log(ctx, "warn", "The upload is not retried in append mode: a transfer interrupted halfway would be appended twice");
    // Only the upload loses its retries; the probing above wrote nothing and has already used the
    // full policy.
    upload_policy.count = 0;
  }
  connectors::UploadOptions options;
  options.create_dirs = settings.create_dirs;
  options.atomic = settings.atomic;
  options.append = append;
  options.permissions = settings.permissions;
  const std::string path = target->path;
  // The payload is captured by reference and built once, so each retry sends the same bytes to the
  // same path without probing again.
  std::function<asio::awaitable<Result<connectors::UploadOutcome>>()> upload = [&]() {
    return connectors::upload_remote_file(settings.resource, path, *payload, options);
  };
  auto uploading = run_step<connectors::UploadOutcome>(&ctx, "Upload", upload_policy, upload);
  auto uploaded = co_await std::move(uploading);
  if (!uploaded) co_return fail_sink_ftp(ctx, fmt::format("writing '{}' failed: {}", path, uploaded.error()));
  for (const std::string& warning : uploaded->warnings) panel_log(ctx, "warn", warning);

  monitor::NodeStats stats;
  stats.rows_in = rows.size();
  // Taken before any output is sent, so the duration in the stats and in the result row does not
  // include time spent waiting for downstream nodes.
  stats.elapsed_ms = engine::elapsed_ms_since(start);
  if (ports.main_output) {
    engine::RowBatchWriter output(*ports.main_output);
    if (settings.output_mode == "passthrough") {
      // The rows can be moved out now because the payload was built from them earlier and nothing
      // reads them afterwards. A failed push or flush ends the loop early.
      for (plan::Row& row : rows) {
        if (!output.push(std::move(row))) break;
        if (output.full() && !co_await output.flush()) break;
      }
    } else {
      output.push(result_row(stats.rows_in, uploaded->bytes, path, stats.elapsed_ms));
    }
    co_await output.flush();
    // Counts what was delivered rather than what was pushed, so the figure stays right when the
    // loop above stopped early.
    stats.rows_out = output.delivered();
  }
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

// The retry loop lives in run_step, inside the body, and retries_in_body declares that. Retrying
// the whole body instead would need the input again, which the first run has already consumed.
engine::NodeKindDefinition kind_definition() {
  return {.kind = "sink_ftp",
          .shape = engine::PortShape::main_in_out,
          .requires_input = true,
          .body = run_sink_ftp,
          .retries_in_body = true};
}

}  // namespace velmora::nodes::sink_ftp
