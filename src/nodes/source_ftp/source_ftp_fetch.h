#pragma once
// Bringing one listed remote file into a source_ftp node's flow: download, decompression,
// reading every produced file (a "raw" file becomes one row holding its text, every other
// format goes through the shared file reader on a temporary copy), the file fields on each
// row, and the rows handed to the node's output in batches straight from the reading thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "connectors/ftp_resource.h"
#include "connectors/remote_file_entry.h"
#include "engine/node_helpers.h"
#include "engine/port_channel.h"
#include "engine/row_batch_handoff.h"
#include "formats/file_format_spec.h"
#include "monitor/node_events.h"

namespace velmora::nodes::source_ftp {

// The node's run state that one fetch borrows and hands back, also after a failure.
struct FetchCounters {
  engine::NodeClock::time_point start;          // base of the throughput in progress events
  engine::NodeClock::time_point last_progress;  // of the last NodeProgress
  std::uint64_t row_budget = UINT64_MAX;        // rows the run may still read
  std::uint64_t rows_sent = 0;
};

struct FetchRequest {
  monitor::NodeEventSource source;
  std::string label;
  connectors::FtpResource resource;
  std::string compression;  // the node's setting
  std::string encoding;     // of "raw" files
  std::shared_ptr<const formats::FileFormatSpec> reader;  // none: "raw"
  connectors::RemoteFileEntry entry;
  engine::PortSender output;  // a counted copy of the node's main output
};

struct FetchOutcome {
  FetchCounters counters;
  bool stopped = false;  // a row could not be sent: nobody reads the output any more
  std::optional<std::string> error;
};

asio::awaitable<FetchOutcome> fetch_remote_file(FetchRequest request, FetchCounters counters);

// The reading of one temporary copy, on the blocking pool: every row gets the file fields of
// the fetched file and goes through the handoff; a stopped handoff stops the reader. The
// handoff is finished on return.
struct FileReadOutput {
  std::uint64_t row_budget = 0;
  std::vector<std::string> warnings;
};
Result<FileReadOutput> run_remote_file_read_task(const std::string& path, const formats::FileFormatSpec& reader,
                                                 std::uint64_t row_budget, const std::string& file_name,
                                                 const connectors::RemoteFileEntry& entry,
                                                 engine::RowBatchHandoff& handoff);

}  // namespace velmora::nodes::source_ftp
