#pragma once
// What a sink_file node does once its files are closed: a command per written file, then one
// summary posted to a webhook.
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
// "(signal: N)"), or "post-write command could not start: {}".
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

// One POST, 30 s in all, no retry; every problem is a warning.
asio::awaitable<void> send_completion_webhook(std::string endpoint, CompletionSummary summary,
                                              const engine::NodeContext* ctx);

}  // namespace velmora::nodes::sink_file
