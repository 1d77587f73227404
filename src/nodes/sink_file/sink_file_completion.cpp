/*
 * Carries out the completion steps of a sink_file node: a shell command for one written file, and
 * a JSON summary posted to a webhook. A command that fails comes back as an error for the caller
 * to act on, while a webhook problem ends as a logged warning. The command is awaited together
 * with the run's termination. The POST is a blocking libcurl call on a pool thread, and an atomic
 * flag shared with that thread stops it when the waiting coroutine is destroyed early.
 */
#include "nodes/sink_file/sink_file_completion.h"

#include <atomic>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/curl_global.h"
#include "base/diagnostics.h"
#include "base/json.h"
#include "base/secrets.h"
#include "base/text.h"
#include "connectors/shell_command.h"
#include "monitor/node_events.h"
#include "runtime/blocking_pool.h"

namespace velmora::nodes::sink_file {
namespace {

constexpr std::size_t kCommandErrorChars = 500;

// The last `n` characters of the standard error text, decoded leniently and trimmed.
std::string command_error_tail(std::string_view bytes) {
  // Trimming comes before counting, so a trailing newline uses none of the 500 characters. The
  // loop then skips whole scalars from the front, which keeps the cut from splitting a multi-byte
  // character: of 620 scalars it skips 120 and returns the last 500.
  const std::string decoded = text::lossy_utf8(bytes);
  std::string_view t = text::trim(decoded);
  std::size_t count = text::count_scalars(t);
  std::size_t pos = 0;
  while (count > kCommandErrorChars) {
    (void)text::next_scalar(t, pos);
    --count;
  }
  return std::string(t.substr(pos));
}

// Gives an empty view for a status not listed, and the caller then prints the number alone. The
// 2xx codes are absent because the caller asks only about statuses outside 200 to 299.
std::string_view http_reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// Returning the full size tells libcurl the data was consumed; a smaller number would end the
// transfer with a write error. Without this callback libcurl would print the answer on standard
// output.
size_t discard_webhook_answer(char*, size_t size, size_t count, void*) { return size * count; }

// Non-zero ends the transfer: its waiter has gone.
int webhook_progress(void* dropped, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // The cast must match the pointer type that post_webhook hands over in CURLOPT_XFERINFODATA.
  return static_cast<const std::atomic<bool>*>(dropped)->load() ? 1 : 0;
}

// When error is set, status stays 0, so a reader has to look at error first: 0 also lies outside
// the 2xx range.
struct WebhookOutcome {
  std::string error;  // not sent
  long status = 0;
};

WebhookOutcome post_webhook(const std::string& url, const std::string& body, std::chrono::milliseconds timeout,
                            const std::atomic<bool>& dropped) {
  // libcurl's global set-up has to be complete before the first easy handle is made.
  curl_global::ensure_initialised();
  WebhookOutcome out;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    out.error = "cannot start an HTTP client";
    return out;
  }
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying the data, so body must stay unchanged until the
  // transfer returns. The explicit size below means the length is not found by looking for a null
  // byte.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // libcurl calls the progress function only when this option is 0; without it the dropped flag
  // would go unnoticed until the time-out.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, webhook_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&dropped));
  // Keeps libcurl from using signals for its time-outs, which does not work in a process with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_webhook_answer);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  // Only the web schemes, and no redirect: a notification goes where it was configured.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  const CURLcode rc = curl_easy_perform(curl);
  // Some failures leave the error buffer empty, hence the general text for the code as a second
  // choice. The status is read only after a completed transfer.
  if (rc != CURLE_OK) out.error = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(rc));
  else curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  // The list is still ours after the transfer, and it had to live until then because the handle
  // refers to it.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return out;
}

}  // namespace

void log_sink_file_warning(const engine::NodeContext& ctx, const std::string& message) {
  diag::stderr_line(secrets::mask_secrets(fmt::format("[sink_file {}] {}", ctx.node_id(), message)));
  monitor::emit_node_log(ctx.source, ctx.label(), "warn", 0, message, "panel");
}

std::string post_write_command_text(const std::string& command, const std::string& file_path) {
  const std::string quoted = connectors::shell_single_quote(file_path);
  std::string out = command;
  // The search resumes after the inserted path, so a path that itself contains "${file}" is not
  // expanded again and the loop ends. The 7 is the length of "${file}".
  for (std::size_t at = out.find("${file}"); at != std::string::npos; at = out.find("${file}", at + quoted.size()))
    out.replace(at, 7, quoted);
  return out;
}

// The command and the record are taken by value so that the coroutine frame owns them across the
// wait; ctx is only a pointer and must outlive the call.
asio::awaitable<Result<void>> run_post_write_command(std::string command, WrittenFileRecord record,
                                                     const engine::NodeContext* ctx) {
  connectors::ShellProcessRequest request;
  request.command = post_write_command_text(command, record.file_path);
  request.extra_env = {{"TQ_FILE", record.file_path}};
  request.capture_stdout = false;
  request.inherit_stdin = false;
  request.stderr_tail = connectors::kShellStderrTailBytes;
  // The child has a process group of its own, which a terminal's interrupt does not reach:
  // the run's termination kills it here, so the runner never leaves it behind.
  auto running = connectors::await_shell_process_until(std::move(request), ctx->termination.cancelled());
  std::optional<connectors::ShellProcessOutcome> finished = co_await std::move(running);
  if (!finished) co_return make_error("post-write command stopped: the run was terminated");
  const connectors::ShellProcessOutcome& outcome = *finished;
  if (!outcome.started) co_return make_error("post-write command could not start: " + outcome.start_error);
  // Both values are checked, because a command ended by a signal did not succeed whatever its exit
  // code holds. The started check comes first, since neither value means anything for a process
  // that never ran.
  if (outcome.signal == 0 && outcome.exit_code == 0) {
    monitor::emit_node_log(ctx->source, ctx->label(), "info", 0,
                           "post-write command done for " + record.file_path, "panel");
    co_return Result<void>{};
  }
  const std::string status =
      outcome.signal != 0 ? fmt::format("signal: {}", outcome.signal) : fmt::format("exit code: {}", outcome.exit_code);
  co_return make_error(
      fmt::format("post-write command failed ({}): {}", status, command_error_tail(outcome.stderr_bytes)));
}

std::string completion_webhook_body(const std::string& node_label, const std::string& run_id,
                                    const CompletionSummary& summary) {
  // Created as an array up front, so a summary without files sends [] rather than null.
  json::Json files = json::Json::array();
  for (const WrittenFileRecord& f : summary.files)
    files.push_back(json::Json{{"file_path", f.file_path}, {"rows_written", f.rows_written}, {"bytes_written", f.bytes_written}});
  json::Json body{{"status", "ok"},
                  {"node", node_label},
                  {"run_id", run_id},
                  {"rows_written", summary.rows_written},
                  {"completed_at", summary.completed_at},
                  {"files", std::move(files)}};
  return json::to_compact(body);
}

asio::awaitable<void> send_completion_webhook(std::string endpoint, CompletionSummary summary,
                                              const engine::NodeContext* ctx, std::chrono::milliseconds timeout) {
  std::string body = completion_webhook_body(ctx->label(), ctx->run_id(), summary);
  // Shared rather than a local, because the blocking job may still be reading the flag after this
  // coroutine's frame is gone.
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  // An abandoned request would otherwise hold a blocking thread, and the runner's exit, for
  // the rest of its time-out.
  struct DropOnUnwind {
    std::shared_ptr<std::atomic<bool>> flag;
    // Stays false if the wait ends by cancellation or an exception; the destructor then raises the
    // flag, webhook_progress returns 1 and libcurl gives up the transfer.
    bool done = false;
    ~DropOnUnwind() {
      if (!done) flag->store(true);
    }
  } guard{dropped};
  // The job owns its strings and a share of the flag, and does not touch ctx or anything else in
  // the frame.
  auto post_job = [endpoint = std::move(endpoint), body = std::move(body), timeout, dropped] {
    return post_webhook(endpoint, body, timeout, *dropped);
  };
  auto posting = runtime::run_blocking(std::move(post_job));
  WebhookOutcome outcome = co_await std::move(posting);
  guard.done = true;
  if (!outcome.error.empty()) {
    log_sink_file_warning(*ctx, "completion webhook not sent: " + outcome.error);
  } else if (outcome.status < 200 || outcome.status > 299) {
    // A 404 is logged as "completion webhook answered 404 Not Found", a 418 as the number alone.
    // Redirects are not followed, so a 302 also ends here.
    const std::string_view reason = http_reason_phrase(outcome.status);
    log_sink_file_warning(*ctx, reason.empty() ? fmt::format("completion webhook answered {}", outcome.status)
                                               : fmt::format("completion webhook answered {} {}", outcome.status, reason));
  }
}

}  // namespace velmora::nodes::sink_file
