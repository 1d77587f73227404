#include "nodes/dir_watcher/dir_watcher_settings.h"

#include <filesystem>

#include <fmt/format.h>

#include "base/text.h"
#include "formats/line_source.h"

namespace velmora::nodes::dir_watcher {
namespace {

char ascii_fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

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
      break;
  }
  return "delete";
}

ChangeKindSet ChangeKindSet::all() {
  ChangeKindSet set;
  for (ChangeKind k : {ChangeKind::created, ChangeKind::updated, ChangeKind::renamed, ChangeKind::deleted}) set.add(k);
  return set;
}

bool match_file_pattern(std::string_view pattern, std::string_view name) {
  // Greedy scan that backtracks only to the last '*': linear in practice, never exponential.
  std::size_t p = 0, n = 0;
  std::size_t star = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_n = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || ascii_fold(pattern[p]) == ascii_fold(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

ChangeKindSet parse_watch_event_kinds(std::string_view events) {
  std::string_view trimmed = text::trim(events);
  if (trimmed.empty() || text::iequals_ascii(trimmed, "all")) return ChangeKindSet::all();
  ChangeKindSet set;
  std::string_view rest = trimmed;
  for (;;) {
    std::size_t comma = rest.find(',');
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

Result<std::string> resolve_watch_directory(const plan::NodeSpec& spec, const plan::LaneVariables& variables,
                                            const plan::Row* parameter_row) {
  const std::string source = plan::read_prop_text(spec, "pathSource", "static");
  std::string directory;
  if (source == "flow") {
    const std::string field = plan::read_prop_text(spec, "pathField", "path");
    if (!parameter_row) {
      return make_error(fmt::format("the directory comes from the incoming flow, but no row arrived (field '{}')", field));
    }
    if (const plan::Value* v = plan::get_row_field(*parameter_row, field)) directory = plan::value_to_text(*v);
  } else if (source == "lane_var") {
    const std::string name = plan::read_prop_text(spec, "laneVarName", "");
    if (name.empty()) return make_error("the directory comes from a lane variable, but no variable is selected");
    auto it = variables.find(name);
    if (it == variables.end() || it->second.is_null()) {
      return make_error(fmt::format("lane variable '{}' is not set", name));
    }
    directory = plan::value_to_text(it->second);
  } else {
    directory = plan::read_prop_text(spec, "directory", "");
  }
  std::string_view trimmed = text::trim(directory);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.empty()) return make_error("directory not configured");
  if (formats::path_holds_nul(trimmed)) {
    return make_error(
        fmt::format("cannot read the directory '{}': {}", formats::printable_path(trimmed), formats::kPathHoldsNul));
  }
  return std::string(trimmed);
}

DirWatchSettings read_dir_watch_settings(const plan::NodeSpec& spec) {
  DirWatchSettings s;
  s.pattern = plan::read_prop_text(spec, "pattern", "*");
  s.events = parse_watch_event_kinds(plan::read_prop_text(spec, "events", "all"));
  if (plan::read_prop_text(spec, "dedupMode", "none") != "none" &&
      plan::read_prop_text(spec, "dedupStore", "memory") == "file") {
    std::string file = plan::read_prop_text(spec, "dedupFile", kDefaultStateFile);
    std::string name = std::filesystem::path(file).filename().string();
    s.state_file_name = name.empty() ? file : name;
  }
  return s;
}

}  // namespace velmora::nodes::dir_watcher
