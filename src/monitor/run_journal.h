#pragma once
// The run journal: one JSON line {"ts":N,"event":{...}} per published event in
// {run id}.ndjson, written by the thread "tq-ndjson-writer" so that file writes never block
// node tasks while it keeps up. A writer that lags holds publishers back once a bounded queue
// of events waits for it, so the events of a long run never pile up in memory.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "monitor/monitor_event.h"
#include "monitor/node_log_lines.h"

namespace velmora::monitor {

// VELMORA_RUNS_DIR unchanged (empty: the current directory), else $HOME, $USERPROFILE or "."
// joined with .velmora/runs. A variable whose value is not valid UTF-8 counts as unset.
std::filesystem::path journal_directory();

// The run id as a file name: every byte outside [A-Za-z0-9._-], and a leading ".", becomes
// "_", so a run id can never name a path outside the journal directory. Events keep the id.
std::string journal_file_name(std::string_view run_id);

// Closes any open journal, creates the directory (0700 for what it creates) and the file
// (0600, truncated) and starts the writer. Failures are reported on standard error and leave
// the run without a journal.
void open_run_journal(std::string_view run_id);

// Returns once the writer has written every event sent before the close and closed the file.
// A close that finds another close in progress waits for that one, so whoever returns from
// here knows the journal is complete.
void close_run_journal();

// Called by publish_event: the event, time-stamped, to the open journal, if any. Waits while
// the writer is a full queue behind.
void send_to_journal(const SharedEvent& event);
// The same for the events of the lines, in order, with one time stamp.
void send_lines_to_journal(const std::shared_ptr<const NodeLogLines>& lines);

}  // namespace velmora::monitor
