#pragma once
// What a sink_file node does once its files are closed: a command per written file, then one
// summary posted to a webhook.
#include <chrono>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_context.h"
#include "nodes/sink_file/sink_file_writer.h"

namespace velmora::nodes::sink_file {

// "[sink_file {id}] {message}" on standard error (secrets masked) and a NodeLog warning.
void log_sink_file_warning(const engine::NodeContext& ctx, const std::string& message);

// The command text with each ${file} as the shell-quoted path; the path is also in TQ_FILE.
std::string post_write_command_text(const std::string& command, const std::string& file_path);

// Runs the command through /bin/sh -c for one file. Exit 0: the NodeLog "post-write command
// done for {}"; otherwise "post-write command failed (exit code: N): {stderr tail}" (or
// "(signal: N)"), or "post-write command could not start: {}". The run's termination kills
// the command and everything it started: "post-write command stopped: the run was terminated".
asio::awaitable<Result<void>> run_post_write_command(std::string command, WrittenFileRecord record,
                                                     const engine::NodeContext* ctx);

struct CompletionSummary {
  std::uint64_t rows_written = 0;
  std::string completed_at;
  std::vector<WrittenFileRecord> files;
};

// The webhook's JSON body, members in their fixed order.
std::string completion_webhook_body(const std::string& node_label, const std::string& run_id,
                                    const CompletionSummary& summary);

inline constexpr std::chrono::milliseconds kCompletionWebhookTimeout{30'000};

// One POST, `timeout` in all, no retry; every problem is a warning. When the wait is cancelled
// (the run ends), the request is dropped at once rather than left running to its time-out.
asio::awaitable<void> send_completion_webhook(std::string endpoint, CompletionSummary summary,
                                              const engine::NodeContext* ctx,
                                              std::chrono::milliseconds timeout = kCompletionWebhookTimeout);

}  // namespace velmora::nodes::sink_file
