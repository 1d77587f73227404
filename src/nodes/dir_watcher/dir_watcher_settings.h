#pragma once
// What a dir_watcher reads from its settings, for its body and for a lane that listens
// continuously: where the directory comes from, the way of working, which files and changes
// it reports, in what order, and its deduplication.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "plan/node_spec.h"
#include "plan/plan.h"
#include "plan/row.h"

namespace velmora::nodes::dir_watcher {

// The kind of one change as rows report it.
enum class ChangeKind : std::uint8_t { created, updated, renamed, deleted };

// "new", "update", "rename", "delete".
std::string_view change_kind_text(ChangeKind kind);

class ChangeKindSet {
 public:
  static ChangeKindSet all();
  void add(ChangeKind kind) { bits_ |= bit(kind); }
  bool contains(ChangeKind kind) const { return (bits_ & bit(kind)) != 0; }
  bool empty() const { return bits_ == 0; }
  friend bool operator==(ChangeKindSet, ChangeKindSet) = default;

 private:
  static std::uint8_t bit(ChangeKind kind) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(kind)); }
  std::uint8_t bits_ = 0;
};

// The whole name must match, byte by byte: '*' any run of bytes, '?' one byte, ASCII
// letters in either case.
bool match_file_pattern(std::string_view pattern, std::string_view name);

// Blank or "all" (any case): all four. Otherwise the comma-separated pieces, trimmed and
// lower-cased: new/create, update/modify, rename, delete; others ignored. Nothing
// recognised: all four.
ChangeKindSet parse_watch_event_kinds(std::string_view events);

inline constexpr std::string_view kDefaultStateFile = ".velmora_dw_state.json";

// Where the directory comes from.
struct WatchDirectorySource {
  std::string path_source = "static";  // "flow", "lane_var", anything else: `directory`; exactly
  std::string path_field = "path";     // read for "flow" only
  std::string lane_var_name;           // read for "lane_var" only
  std::string directory;               // read for the other sources; ${name} stays as written
};

// The directory from its source ("flow": a field of the parameter row; "lane_var": a lane
// variable; otherwise `directory`), trimmed, without trailing '/'.
Result<std::string> resolve_watch_directory(const WatchDirectorySource& source, const plan::LaneVariables& variables,
                                            const plan::Row* parameter_row);

enum class DedupMode { none, path, path_mtime, hash };

struct DirWatcherSettings {
  std::string mode = "scan";  // as written, for the node's log
  bool watching = false;      // `mode` exactly "watch"
  bool continuous = false;    // watching with `submode` exactly "continuo": the lane listens
  WatchDirectorySource directory;
  ChangeKindSet events = ChangeKindSet::all();
  std::string pattern = "*";
  std::uint64_t min_size = 0;
  std::uint64_t max_age_min = 0;
  std::uint64_t limit = 0;
  std::uint64_t stability_ms = 0;  // watching only
  bool recursive = false;
  std::string sort_by = "name";
  std::string sort_dir = "asc";
  // A one-off watch only: the longest wait for the first change (0 given: a day) and the
  // quiet gap that closes a batch (at least 50 ms).
  std::uint64_t watch_timeout_sec = 0;
  std::uint64_t debounce_ms = 0;
  // `dedupMode`. Refused ("unknown deduplication '{}'") for a mode it does not know; the node
  // reports that only once its directory is resolved.
  Result<DedupMode> dedup_mode = DedupMode::none;
  // The file store's `dedupFile` as written (relative to the watched directory unless
  // absolute); none: the in-memory registry.
  std::optional<std::string> dedup_file;
};

// Marks read exactly the props the node uses in its way of working, so its unused-props
// report names the others; `debounceMs` of a listening node counts as read (the lane reads
// it).
DirWatcherSettings read_dir_watcher_settings(const plan::NodeSpec& spec);

// What the lane's continuous listening reads before any session runs.
struct DirWatcherListeningSettings {
  WatchDirectorySource directory;
  std::chrono::milliseconds debounce{300};
  bool recursive = false;  // only the JSON text "true"
  std::string pattern = "*";
  ChangeKindSet events = ChangeKindSet::all();
  // Only for deduplication kept in a state file: that file's name (its last component).
  std::optional<std::string> state_file_name;
};

// Refuses a `pathSource` that is exactly the JSON text "flow": "in continuous listening the
// directory cannot come from the incoming flow: use a static path or a lane variable".
Result<DirWatcherListeningSettings> read_dir_watcher_listening_settings(const plan::NodeSpec& spec);

// The gathering window after a batch's first event: the prop `debounceMs` when it is a JSON
// text holding an unsigned decimal number (trimmed, optional "+"), at least 50 ms; 300 ms
// otherwise.
std::chrono::milliseconds read_listening_debounce(const json::Json& props);

}  // namespace velmora::nodes::dir_watcher
