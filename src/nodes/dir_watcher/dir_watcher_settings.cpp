/*
 * Turns a node's props into typed settings and resolves the directory to work in. There are two
 * readers, one for the node's body and one for the listening lane, and both rely on the same
 * helpers for the directory source and the event kinds. Reading a prop also marks it as used, so
 * the conditions around the reads determine what the unused-props report names. Resolving the
 * directory is a separate step because it needs lane variables and possibly an incoming row.
 * Unknown event names fall back or are ignored, whereas an unknown deduplication mode is kept as
 * an error for the caller to report.
 */
#include "nodes/dir_watcher/dir_watcher_settings.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "base/text.h"
#include "base/wildcard_match.h"
#include "formats/line_source.h"

namespace velmora::nodes::dir_watcher {
namespace {

// Replaces a watch time-out of 0.
constexpr std::uint64_t kDayInSeconds = 86400;
// The lower bound for the quiet gap, applied to one-off watches and to continuous listening alike.
constexpr std::uint64_t kMinDebounceMs = 50;
// The one-off watch has its own literal 300 in read_dir_watcher_settings; change both to keep the
// defaults equal.
constexpr std::chrono::milliseconds kDefaultListeningDebounce{300};

// Reads only the prop that belongs to the chosen source. With "lane_var", for instance, a
// filled-in `directory` is not read and so remains unused.
WatchDirectorySource read_directory_source(const plan::NodeSpec& spec) {
  WatchDirectorySource source;
  source.path_source = plan::read_prop_text(spec, "pathSource", source.path_source);
  if (source.path_source == "flow") {
    source.path_field = plan::read_prop_text(spec, "pathField", source.path_field);
  } else if (source.path_source == "lane_var") {
    source.lane_var_name = plan::read_prop_text(spec, "laneVarName", "");
  } else {
    // Also reached by any spelling other than the two exact ones, so "Flow" is treated as a static
    // path.
    source.directory = plan::read_prop_text(spec, "directory", "");
  }
  return source;
}

}  // namespace

std::string_view change_kind_text(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::created:
      return "new";
    case ChangeKind::updated:
      return "update";
    case ChangeKind::renamed:
      return "rename";
    case ChangeKind::deleted:
      // Leaves the switch for the final return, which gives the function a result on every path. A
      // new kind without its own case would be reported as "delete".
      break;
  }
  return "delete";
}

ChangeKindSet ChangeKindSet::all() {
  ChangeKindSet set;
  for (ChangeKind k : {ChangeKind::created, ChangeKind::updated, ChangeKind::renamed, ChangeKind::deleted}) set.add(k);
  return set;
}

// Because '?' stands for one byte, "?.txt" matches "a.TXT" but not "é.txt" in UTF-8, where that
// letter takes two bytes.
bool match_file_pattern(std::string_view pattern, std::string_view name) {
  return text::wildcard_match(pattern, name, text::WildcardRules{.bytes = true, .ascii_case_fold = true});
}

// " New, modify ,foo" gives created and updated: each piece is trimmed and lower-cased, and "foo"
// adds nothing. "foo" alone leaves the set empty, which turns into all four kinds.
ChangeKindSet parse_watch_event_kinds(std::string_view events) {
  std::string_view trimmed = text::trim(events);
  if (trimmed.empty() || text::iequals_ascii(trimmed, "all")) return ChangeKindSet::all();
  ChangeKindSet set;
  std::string_view rest = trimmed;
  for (;;) {
    std::size_t comma = rest.find(',');
    // For the last piece `comma` is npos, and substr then takes everything that is left.
    std::string piece = text::ascii_lower(text::trim(rest.substr(0, comma)));
    if (piece == "new" || piece == "create") set.add(ChangeKind::created);
    if (piece == "update" || piece == "modify") set.add(ChangeKind::updated);
    if (piece == "rename") set.add(ChangeKind::renamed);
    if (piece == "delete") set.add(ChangeKind::deleted);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return set.empty() ? ChangeKindSet::all() : set;
}

// The three sources only fill `directory`; trimming and the final checks are shared. "  /data/in//
// " becomes "/data/in".
Result<std::string> resolve_watch_directory(const WatchDirectorySource& source, const plan::LaneVariables& variables,
                                            const plan::Row* parameter_row) {
  std::string directory;
  if (source.path_source == "flow") {
    const std::string& field = source.path_field;
    if (!parameter_row) {
      return make_error(fmt::format("the directory comes from the incoming flow, but no row arrived (field '{}')", field));
    }
    // A field missing from the row is not an error here: `directory` stays empty and is refused
    // below as not configured.
    if (const plan::Value* v = plan::get_row_field(*parameter_row, field)) directory = plan::value_to_text(*v);
  } else if (source.path_source == "lane_var") {
    const std::string& name = source.lane_var_name;
    if (name.empty()) return make_error("the directory comes from a lane variable, but no variable is selected");
    auto it = variables.find(name);
    // A variable holding null is treated like one that does not exist.
    if (it == variables.end() || it->second.is_null()) {
      return make_error(fmt::format("lane variable '{}' is not set", name));
    }
    directory = plan::value_to_text(it->second);
  } else {
    directory = source.directory;
  }
  std::string_view trimmed = text::trim(directory);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.empty()) return make_error("directory not configured");
  // System calls take a path as text ended by NUL, so one with a NUL inside would be cut short and
  // name another directory.
  if (formats::path_holds_nul(trimmed)) {
    return make_error(
        fmt::format("cannot read the directory '{}': {}", formats::printable_path(trimmed), formats::kPathHoldsNul));
  }
  // `trimmed` is only a view into the local `directory`, so the result has to be a copy.
  return std::string(trimmed);
}

DirWatcherSettings read_dir_watcher_settings(const plan::NodeSpec& spec) {
  DirWatcherSettings s;
  // The struct's own initial value serves as the fallback, which keeps the default in one place,
  // the header.
  s.mode = plan::read_prop_text(spec, "mode", s.mode);
  s.watching = s.mode == "watch";
  s.directory = read_directory_source(spec);
  s.events = parse_watch_event_kinds(plan::read_prop_text(spec, "events", "all"));
  s.pattern = plan::read_prop_text(spec, "pattern", s.pattern);
  s.min_size = plan::read_prop_unsigned(spec, "minSize", 0);
  s.max_age_min = plan::read_prop_unsigned(spec, "maxAgeMin", 0);
  s.limit = plan::read_prop_unsigned(spec, "limit", 0);
  // In a scan the prop is deliberately left unread, so that it counts as unused there.
  if (s.watching) s.stability_ms = plan::read_prop_unsigned(spec, "stabilityMs", 0);
  s.recursive = plan::read_prop_bool(spec, "recursive", false);
  s.sort_by = plan::read_prop_text(spec, "sortBy", s.sort_by);
  s.sort_dir = plan::read_prop_text(spec, "sortDir", s.sort_dir);
  // The && also controls the reading: `submode` is looked at only when the node is watching.
  s.continuous = s.watching && plan::read_prop_text(spec, "submode", "oneshot") == "continuo";
  if (s.watching && !s.continuous) {
    s.watch_timeout_sec = plan::read_prop_unsigned(spec, "watchTimeoutSec", 300);
    if (s.watch_timeout_sec == 0) s.watch_timeout_sec = kDayInSeconds;
    // A `debounceMs` of 10 is raised to 50, while 300 stays as it is.
    s.debounce_ms = std::max<std::uint64_t>(plan::read_prop_unsigned(spec, "debounceMs", 300), kMinDebounceMs);
  } else if (s.continuous) {
    (void)plan::get_prop(spec, "debounceMs");  // the listening lane reads it
  }

  const std::string dedup_mode = plan::read_prop_text(spec, "dedupMode", "none");
  if (dedup_mode == "none") {
    s.dedup_mode = DedupMode::none;
  } else if (dedup_mode == "path") {
    s.dedup_mode = DedupMode::path;
  } else if (dedup_mode == "path_mtime") {
    s.dedup_mode = DedupMode::path_mtime;
  } else if (dedup_mode == "hash") {
    s.dedup_mode = DedupMode::hash;
  } else {
    // Stored instead of returned, because this function has no failure result; the caller must
    // test `dedup_mode` before using its value.
    s.dedup_mode = make_error(fmt::format("unknown deduplication '{}'", dedup_mode));
  }
  // The first test protects the dereference after it, since an unknown mode holds no value. The
  // order also means `dedupStore` is read only when deduplication is on, and `dedupFile` only for
  // the file store.
  if (s.dedup_mode && *s.dedup_mode != DedupMode::none &&
      plan::read_prop_text(spec, "dedupStore", "memory") == "file") {
    s.dedup_file = plan::read_prop_text(spec, "dedupFile", kDefaultStateFile);
  }
  return s;
}

Result<DirWatcherListeningSettings> read_dir_watcher_listening_settings(const plan::NodeSpec& spec) {
  const json::Json& props = spec.props();
  // Checked before anything else is read: the lane sets up its listening before any session runs,
  // when no incoming row can exist yet.
  if (auto it = props.find("pathSource"); it != props.end() && it->is_string() && *it == "flow") {
    return make_error(
        "in continuous listening the directory cannot come from the incoming flow: use a static path or a lane "
        "variable");
  }
  DirWatcherListeningSettings s;
  s.directory = read_directory_source(spec);
  s.debounce = read_listening_debounce(props);
  auto recursive = props.find("recursive");
  s.recursive = recursive != props.end() && recursive->is_string() && *recursive == "true";
  s.pattern = plan::read_prop_text(spec, "pattern", "*");
  s.events = parse_watch_event_kinds(plan::read_prop_text(spec, "events", "all"));
  if (plan::read_prop_text(spec, "dedupMode", "none") != "none" &&
      plan::read_prop_text(spec, "dedupStore", "memory") == "file") {
    std::string file = plan::read_prop_text(spec, "dedupFile", kDefaultStateFile);
    std::string name = std::filesystem::path(file).filename().string();
    // "state/dw.json" is reduced to "dw.json". A path ending in '/' has no last component, so its
    // whole text is kept.
    s.state_file_name = name.empty() ? file : name;
  }
  return s;
}

// The text "20" gives 50 ms, "500" gives 500 ms, and a missing prop or a JSON number gives 300 ms.
// The upper bound of 2^40 ms is about 35 years, which still fits in a signed 64-bit count of
// nanoseconds.
std::chrono::milliseconds read_listening_debounce(const json::Json& props) {
  auto it = props.find("debounceMs");
  if (it == props.end() || !it->is_string()) return kDefaultListeningDebounce;
  std::optional<std::uint64_t> ms = plan::json_as_unsigned(*it);
  if (!ms) return kDefaultListeningDebounce;
  if (*ms < kMinDebounceMs) return std::chrono::milliseconds(kMinDebounceMs);
  // Beyond any real wait; kept inside the clock's range.
  return std::chrono::milliseconds(std::min<std::uint64_t>(*ms, 1ull << 40));
}

}  // namespace velmora::nodes::dir_watcher
