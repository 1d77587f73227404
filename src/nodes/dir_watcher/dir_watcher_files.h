#pragma once
// The files a dir_watcher finds or sees change: their entries as read from the file system,
// the scan of a directory, the scan order and the row each file becomes.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "nodes/dir_watcher/dir_watcher_settings.h"
#include "plan/row.h"

namespace velmora::nodes::dir_watcher {

// Times are kept as 100-ns ticks since 1601-01-01 UTC, the unit the modification-time
// deduplication key and the age filter are defined in.
inline constexpr std::uint64_t kTicksPerSecond = 10'000'000;
inline constexpr std::uint64_t kTicksTo1970 = 11'644'473'600ull * kTicksPerSecond;

struct FileEntry {
  std::string path;
  std::string filename;
  std::string extension;
  std::string directory;
  std::optional<std::string> created_at;   // RFC 3339, UTC, "+00:00"
  std::optional<std::string> modified_at;  // the same
  std::uint64_t size = 0;
  std::uint64_t modified_ticks = 0;
};

using text::lossy_utf8;

// The last component of the path (empty when it has none), its parent (empty when none) and
// the text after the last '.' of a name (empty without one, or when it ends the name).
std::string path_file_name(std::string_view path);
std::string path_parent(std::string_view path);
std::string file_extension(std::string_view name);

// "2024-03-05T14:07:09+00:00", with ".250", ".250001" or ".250000001" for a fraction.
std::string utc_timestamp_text(std::int64_t seconds, std::uint32_t nanos);

// The age filter: no limit (0), a time in the future, or at most max_age_min whole minutes
// old at now_ticks.
bool within_max_age(std::uint64_t modified_ticks, std::uint64_t max_age_min, std::uint64_t now_ticks);
std::uint64_t now_ticks();

// The file's entry (its own metadata, not a link's target); none when it cannot be examined
// or is a directory or a symbolic link.
std::optional<FileEntry> read_file_entry(const std::string& path);

// Appends an entry for every file of the directory (and of its sub-directories when
// recursive) whose name matches the pattern, at least min_size bytes long and within the
// age limit. Symbolic links count as files. What cannot be listed or read is left out.
void scan_directory(const std::string& directory, std::string_view pattern, bool recursive,
                    std::uint64_t max_age_min, std::uint64_t min_size, std::vector<FileEntry>& out);

// The scan order: "modified", "created" (absent first), "size", otherwise the lower-cased
// names; "desc" reverses it.
std::weak_ordering compare_file_entries(std::string_view sort_by, std::string_view sort_dir, const FileEntry& a,
                                        const FileEntry& b);

// Sorts stably by compare_file_entries.
void sort_file_entries(std::vector<FileEntry>& entries, std::string_view sort_by, std::string_view sort_dir);

// path, filename, extension, directory, size, created_at, modified_at; with a kind also
// event and old_path.
plan::Row build_file_event_row(const FileEntry& entry, std::optional<ChangeKind> kind,
                               std::optional<std::string> old_path);

// The row of a file that is no longer there: what the path says, Null size and times.
plan::Row build_gone_file_row(const std::string& path, ChangeKind kind, std::optional<std::string> old_path);

}  // namespace velmora::nodes::dir_watcher
