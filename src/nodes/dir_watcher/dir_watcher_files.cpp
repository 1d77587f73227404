/*
 * Reads file metadata through statx into FileEntry values, filters and sorts them, and builds the
 * node's rows from them. Directory scans and single look-ups share stat_entry and make_entry, so
 * an entry has the same form whichever way it was found. Times are kept twice: as 100 ns ticks
 * since 1601 for comparing and age tests, and as UTC text for the rows. Failures on individual
 * files are not reported; the file is left out.
 */
#include "nodes/dir_watcher/dir_watcher_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <system_error>

#include "base/datetime.h"
#include "base/text.h"
#include "base/wall_clock.h"

namespace velmora::nodes::dir_watcher {
namespace {

namespace fs = std::filesystem;

// At 1970-01-01 tv_sec is 0 and the result is kTicksTo1970; 250 ns more add 2 ticks, the rest
// being cut off. The sum is made in signed arithmetic so that a time before 1601 shows up as
// negative instead of wrapping.
std::uint64_t ticks_of(const struct statx_timestamp& t) {
  // Before 1601 cannot be told apart in this unit; it counts as the start of it.
  const std::int64_t seconds_since_1601 = t.tv_sec + static_cast<std::int64_t>(kTicksTo1970 / kTicksPerSecond);
  if (seconds_since_1601 < 0) return 0;
  return static_cast<std::uint64_t>(seconds_since_1601) * kTicksPerSecond + t.tv_nsec / 100;
}

// A time that cannot be written as text becomes none, and later a null in the row.
std::optional<std::string> timestamp_of(const struct statx_timestamp& t) {
  std::string text = utc_timestamp_text(t.tv_sec, t.tv_nsec);
  if (text.empty()) return std::nullopt;
  return text;
}

// The entry's own metadata, links not followed.
bool stat_entry(const std::string& path, struct statx& st) {
  return ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) == 0;
}

FileEntry make_entry(std::string path, const struct statx& st) {
  FileEntry e;
  e.filename = path_file_name(path);
  e.extension = file_extension(e.filename);
  e.directory = path_parent(path);
  e.path = lossy_utf8(path);
  e.size = st.stx_size;
  e.modified_ticks = ticks_of(st.stx_mtime);
  e.modified_at = timestamp_of(st.stx_mtime);
  // Not every file system records a creation time; the mask tells whether this one was filled in.
  // Without the test a zeroed field would be reported as 1970.
  if (st.stx_mask & STATX_BTIME) e.created_at = timestamp_of(st.stx_btime);
  return e;
}

enum class SortKey { name, modified, created, size };

// Anything unknown, including an empty string, sorts by name.
SortKey sort_key_of(std::string_view sort_by) {
  if (sort_by == "modified") return SortKey::modified;
  if (sort_by == "created") return SortKey::created;
  if (sort_by == "size") return SortKey::size;
  return SortKey::name;
}

// Names are compared through their lower-cased forms, which the caller provides.
std::weak_ordering compare_by(SortKey key, std::string_view sort_dir, const FileEntry& a, const FileEntry& b,
                              std::string_view lower_a, std::string_view lower_b) {
  std::weak_ordering order = std::weak_ordering::equivalent;
  switch (key) {
    case SortKey::modified:
      order = a.modified_ticks <=> b.modified_ticks;
      break;
    case SortKey::created:
      order = a.created_at <=> b.created_at;  // absent before any text
      break;
    case SortKey::size:
      order = a.size <=> b.size;
      break;
    case SortKey::name:
      order = lower_a <=> lower_b;
      break;
  }
  // Swapping the operands turns less into greater and leaves equal as equal, so ties keep their
  // original order in both directions. Absent creation times come first ascending and last
  // descending.
  if (sort_dir == "desc") return 0 <=> order;
  return order;
}

// Every row of the node is built here, so they all share one schema per shape.
plan::Row build_row(const std::string& path, const std::string& filename, const std::string& extension,
                    const std::string& directory, plan::Value size, plan::Value created_at, plan::Value modified_at,
                    std::optional<ChangeKind> kind, std::optional<std::string> old_path) {
  plan::Row row = plan::new_empty_row();
  plan::put_row_field(row, "path", plan::Value::string(path));
  plan::put_row_field(row, "filename", plan::Value::string(filename));
  plan::put_row_field(row, "extension", plan::Value::string(extension));
  plan::put_row_field(row, "directory", plan::Value::string(directory));
  plan::put_row_field(row, "size", std::move(size));
  plan::put_row_field(row, "created_at", std::move(created_at));
  plan::put_row_field(row, "modified_at", std::move(modified_at));
  // A row without a change kind lacks both columns altogether. With a kind, old_path is put in
  // even when it is null, so that all event rows have the same columns.
  if (kind) {
    plan::put_row_field(row, "event", plan::Value::string(std::string(change_kind_text(*kind))));
    plan::put_row_field(row, "old_path", old_path ? plan::Value::string(std::move(*old_path)) : plan::Value::null());
  }
  return row;
}

// Appends matches depth first, in whatever order the file system lists them. The clock value is
// handed down so that each subfolder is judged against the same moment.
void scan_into(const std::string& directory, std::string_view pattern, bool recursive, std::uint64_t max_age_min,
               std::uint64_t min_size, std::uint64_t now, std::vector<FileEntry>& out) {
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  // An error on opening or advancing ends this folder quietly: a folder that cannot be read adds
  // nothing, and entries found before the error stay in out.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string path = (fs::path(directory) / it->path().filename()).string();
    std::error_code type_ec;
    // Links are not followed here, so a link to a folder is not descended into and a link loop
    // cannot make the recursion endless.
    fs::file_status status = it->symlink_status(type_ec);
    if (type_ec) continue;
    if (fs::is_directory(status)) {
      if (recursive) scan_into(path, pattern, true, max_age_min, min_size, now, out);
      continue;
    }
    if (!match_file_pattern(pattern, lossy_utf8(it->path().filename().string()))) continue;
    struct statx st {};
    if (!stat_entry(path, st)) continue;
    // The cheap tests come before make_entry, which builds several strings for each file.
    if (st.stx_size < min_size) continue;
    if (!within_max_age(ticks_of(st.stx_mtime), max_age_min, now)) continue;
    out.push_back(make_entry(std::move(path), st));
  }
}

}  // namespace

std::string path_file_name(std::string_view path) {
  return lossy_utf8(fs::path(std::string(path)).filename().string());
}

std::string path_parent(std::string_view path) {
  return lossy_utf8(fs::path(std::string(path)).parent_path().string());
}

// Takes what follows the last dot: "a.tar.gz" gives "gz" and ".profile" gives "profile", while
// "README" and "notes." give an empty string.
std::string file_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return {};
  return std::string(name.substr(dot + 1));
}

std::string utc_timestamp_text(std::int64_t seconds, std::uint32_t nanos) {
  auto t = datetime::from_epoch_seconds(seconds, static_cast<std::int32_t>(nanos % 1'000'000'000u));
  if (!t) return {};
  return datetime::write_rfc3339(*t, 0);
}

// Age counts in whole minutes: with a maximum of 5, a file 5 minutes 59 seconds old passes and one
// of 6 minutes does not. A time in the future passes as well, and testing it first keeps the
// unsigned subtraction from wrapping.
bool within_max_age(std::uint64_t modified_ticks, std::uint64_t max_age_min, std::uint64_t now) {
  if (max_age_min == 0 || modified_ticks > now) return true;
  constexpr std::uint64_t kTicksPerMinute = 60 * kTicksPerSecond;
  return (now - modified_ticks) / kTicksPerMinute <= max_age_min;
}

// Uses the same unit and origin as ticks_of, so the two can be subtracted. A clock set before 1970
// counts as 1970.
std::uint64_t now_ticks() {
  const wall_clock::UnixTime now = wall_clock::unix_now();
  const std::int64_t hundred_ns = now.seconds * 10'000'000 + now.nanos / 100;
  return kTicksTo1970 + static_cast<std::uint64_t>(std::max<std::int64_t>(hundred_ns, 0));
}

std::optional<FileEntry> read_file_entry(const std::string& path) {
  struct statx st {};
  if (!stat_entry(path, st)) return std::nullopt;
  // Folders and links count as no file, the same answer as for a path that does not exist.
  if (S_ISDIR(st.stx_mode) || S_ISLNK(st.stx_mode)) return std::nullopt;
  return make_entry(path, st);
}

void scan_directory(const std::string& directory, std::string_view pattern, bool recursive,
                    std::uint64_t max_age_min, std::uint64_t min_size, std::vector<FileEntry>& out) {
  scan_into(directory, pattern, recursive, max_age_min, min_size, now_ticks(), out);
}

// Compares a single pair and lower-cases both names on each call; for a whole list
// sort_file_entries avoids that cost with the same ordering.
std::weak_ordering compare_file_entries(std::string_view sort_by, std::string_view sort_dir, const FileEntry& a,
                                        const FileEntry& b) {
  SortKey key = sort_key_of(sort_by);
  if (key != SortKey::name) return compare_by(key, sort_dir, a, b, {}, {});
  return compare_by(key, sort_dir, a, b, text::to_lower(a.filename), text::to_lower(b.filename));
}

void sort_file_entries(std::vector<FileEntry>& entries, std::string_view sort_by, std::string_view sort_dir) {
  // Lower-case each name once rather than at every comparison.
  const SortKey key = sort_key_of(sort_by);
  // Sized for all entries even when another key is used, because the comparison below indexes it
  // in every case.
  std::vector<std::string> lower(entries.size());
  if (key == SortKey::name) {
    for (std::size_t i = 0; i < entries.size(); ++i) lower[i] = text::to_lower(entries[i].filename);
  }
  // Sorts positions instead of entries, which keeps each index matched to its lower-cased name.
  // Sizes 30, 10, 20 ascending give the order 1, 2, 0, and the entries are then moved once into
  // that order.
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return compare_by(key, sort_dir, entries[a], entries[b], lower[a], lower[b]) < 0;
  });
  std::vector<FileEntry> sorted;
  sorted.reserve(entries.size());
  for (std::size_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

// Leaving kind empty gives the plain listing row; a timestamp that is missing becomes null, not an
// empty string.
plan::Row build_file_event_row(const FileEntry& entry, std::optional<ChangeKind> kind,
                               std::optional<std::string> old_path) {
  auto optional_text = [](const std::optional<std::string>& t) {
    return t ? plan::Value::string(*t) : plan::Value::null();
  };
  return build_row(entry.path, entry.filename, entry.extension, entry.directory,
                   plan::Value::integer(static_cast<std::int64_t>(entry.size)), optional_text(entry.created_at),
                   optional_text(entry.modified_at), kind, std::move(old_path));
}

// The file can no longer be examined, so name, extension and folder come from the path text, and
// size and both times are null.
plan::Row build_gone_file_row(const std::string& path, ChangeKind kind, std::optional<std::string> old_path) {
  std::string name = path_file_name(path);
  std::string extension = file_extension(name);
  return build_row(path, name, extension, path_parent(path), plan::Value::null(), plan::Value::null(),
                   plan::Value::null(), kind, std::move(old_path));
}

}  // namespace velmora::nodes::dir_watcher
