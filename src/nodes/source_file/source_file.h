#pragma once
// The `source_file` node: rows from local files found by a path, a glob, a lane variable or
// a field of the incoming rows, parsed by the shared file reader on the blocking pool one
// file after the other and handed to the node's task in small batches.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_context.h"
#include "engine/node_dispatch.h"
#include "engine/row_batch_handoff.h"
#include "formats/file_format_spec.h"
#include "nodes/source_file/source_file_settings.h"
#include "plan/row.h"

namespace velmora::nodes::source_file {

// Paths from the path, glob or lane-variable settings (path source "flow" only reaches
// here without an input, and fails).
Result<std::vector<std::string>> resolve_source_file_paths(const SourceFileSettings& settings,
                                                           const plan::LaneVariables& variables);
// One path per row from the `pathField` field, in row order.
Result<std::vector<std::string>> collect_paths_from_rows(const SourceFileSettings& settings,
                                                         const std::vector<plan::Row>& rows);

// "dir/pattern": the regular files of dir (not recursive, no symbolic links) whose whole
// name matches the pattern ('*' any run, '?' one character), sorted by bytes.
Result<std::vector<std::string>> expand_file_glob(std::string_view glob);
bool glob_name_matches(std::string_view pattern, std::string_view name);

struct FileReadJob {
  formats::FileFormatSpec spec;
  std::vector<std::string> paths;
  bool prefix_paths = false;  // two or more paths: warnings and failures name their file
};
struct FileReadOutcome {
  std::vector<std::string> warnings;
  std::optional<std::string> error;
};
// The blocking body: reads the files in order under one row budget (`limit`, 0 for none),
// pushing rows into the handoff; stops on a read failure, when the budget is used up or
// when nobody takes rows any more. The handoff is finished on return.
FileReadOutcome run_file_read_task(const FileReadJob& job, engine::RowBatchHandoff& handoff);

asio::awaitable<Result<monitor::NodeStats>> run_source_file(engine::NodeContext ctx, engine::NodePorts ports);

// The definition record of the kind in the kinds list.
engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::source_file
