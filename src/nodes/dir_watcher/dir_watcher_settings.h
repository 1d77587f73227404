#pragma once
// The settings of a dir_watcher that both its body and a listening lane read: the file-name
// pattern, the kinds of change it reports, the directory it watches and the name of its
// deduplication state file.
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

// The directory from pathSource ("flow": a field of the parameter row; "lane_var": a lane
// variable; otherwise `directory`), trimmed, without trailing '/'.
Result<std::string> resolve_watch_directory(const plan::NodeSpec& spec, const plan::LaneVariables& variables,
                                            const plan::Row* parameter_row);

struct DirWatchSettings {
  std::string pattern = "*";
  ChangeKindSet events = ChangeKindSet::all();
  // Only for deduplication kept in a state file: that file's name (its last component).
  std::optional<std::string> state_file_name;
};

DirWatchSettings read_dir_watch_settings(const plan::NodeSpec& spec);

}  // namespace velmora::nodes::dir_watcher
