/*
 * Turns a batch of raw file-system events into rows in three stages. The blocking pool first
 * translates and filters the events, then re-examines the present files until their size and time
 * hold still, and finally the coroutine walks the selected changes in event order, deduplicates
 * them and writes rows. Changes and file entries travel separately and meet again by path, so a
 * present file that drops out while waiting simply finds no entry and gives no row. Changes
 * without a file skip both the waiting and the deduplication.
 */
#include "nodes/dir_watcher/dir_watcher_events.h"

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "runtime/blocking_pool.h"
#include "runtime/race.h"
#include "runtime/timer.h"
#include "engine/node_kit.h"
#include "nodes/dir_watcher/dir_watcher_files.h"

namespace velmora::nodes::dir_watcher {
namespace {



// One change that passed the filters. When present is true its FileEntry sits in
// Selection::pending under the same path; otherwise the row is built from the path alone.
struct SelectedChange {
  bool present = false;
  std::string path;
  ChangeKind kind = ChangeKind::created;
  std::optional<std::string> old_path;
};

struct Selection {
  std::vector<SelectedChange> changes;
  std::vector<FileEntry> pending;  // the present files, to be checked for stability
};

// The size test passes at exactly min_size, and a zero in either setting turns that test off.
bool file_is_wanted(const FileEntry& entry, const DirWatchFilter& filter, std::uint64_t now) {
  return (filter.min_size == 0 || entry.size >= filter.min_size) &&
         within_max_age(entry.modified_ticks, filter.max_age_min, now);
}

// Does blocking file look-ups, so it belongs on the blocking pool. All files are measured against
// one reading of the clock.
Selection select_changes(const std::vector<RawFileEvent>& events, const DirWatchFilter& filter,
                         const std::optional<std::string>& state_file) {
  std::vector<WatchChange> changes;
  for (const RawFileEvent& event : events) translate_watch_event(event, changes);
  Selection out;
  std::unordered_set<std::string> paths_seen;
  const std::uint64_t now = now_ticks();
  for (WatchChange& change : changes) {
    // The first change of a path decides, whatever comes after it.
    if (!paths_seen.insert(change.path).second) continue;
    if (!match_file_pattern(filter.pattern, path_file_name(change.path))) continue;
    if (is_dedup_state_file(state_file, change.path)) continue;
    std::optional<FileEntry> entry = read_file_entry(change.path);
    if (!entry) {
      // Done before the event filter, so a renamed path with no file behind it is tested, and
      // reported, as a deletion.
      if (change.kind == ChangeKind::renamed) change.kind = ChangeKind::deleted;
      if (filter.events.contains(change.kind)) {
        out.changes.push_back({false, std::move(change.path), change.kind, std::move(change.old_path)});
      }
      continue;
    }
    if (!filter.events.contains(change.kind) || !file_is_wanted(*entry, filter, now)) continue;
    out.changes.push_back({true, std::move(change.path), change.kind, std::move(change.old_path)});
    out.pending.push_back(std::move(*entry));
  }
  return out;
}

// The result of one examination; a file that is in neither list has been dropped.
struct StabilityRound {
  std::vector<FileEntry> stable;
  std::vector<FileEntry> pending;
};

// One more look at each pending file: unchanged size and time make it stable, a file that
// can no longer be examined is dropped, the rest wait with their new state.
StabilityRound examine_again(const std::vector<FileEntry>& pending) {
  StabilityRound round;
  for (const FileEntry& before : pending) {
    std::optional<FileEntry> now = read_file_entry(before.path);
    if (!now) continue;
    // Compared with the previous round's state, not the first one, so a file has to hold still for
    // one whole pause.
    const bool settled = now->size == before.size && now->modified_ticks == before.modified_ticks;
    (settled ? round.stable : round.pending).push_back(std::move(*now));
  }
  return round;
}

}  // namespace

void translate_watch_event(const RawFileEvent& event, std::vector<WatchChange>& out) {
  auto each_path = [&](ChangeKind kind) {
    for (const std::string& path : event.paths) out.push_back({lossy_utf8(path), kind, std::nullopt});
  };
  switch (event.kind) {
    case RawEventKind::create:
    case RawEventKind::rename_to:
      each_path(ChangeKind::created);
      break;
    case RawEventKind::rename_from:
    case RawEventKind::remove:
      each_path(ChangeKind::deleted);
      break;
    case RawEventKind::rename_both:
      if (event.paths.size() >= 2) {
        // The first path is the old name and the second the new one: "a.txt", "b.txt" gives a
        // single renamed change for "b.txt" with old_path "a.txt". With fewer paths there is no
        // old name to report.
        out.push_back({lossy_utf8(event.paths[1]), ChangeKind::renamed, lossy_utf8(event.paths[0])});
      } else {
        each_path(ChangeKind::renamed);
      }
      break;
    case RawEventKind::rename_any:
    case RawEventKind::rename_other:
      each_path(ChangeKind::renamed);
      break;
    case RawEventKind::modify_any:
    case RawEventKind::modify_data:
      each_path(ChangeKind::updated);
      break;
    case RawEventKind::modify_metadata:
    case RawEventKind::modify_other:
    case RawEventKind::any:
    case RawEventKind::access:
    case RawEventKind::other:
      break;
  }
}

// The store must already be loaded, and the new keys stay in it uncommitted: saving them is left
// to the caller.
asio::awaitable<DirWatchOutcome> run_dir_watcher(std::vector<RawFileEvent> events, DirWatchFilter filter,
                                                 std::shared_ptr<DedupStore> store, engine::PortSender output,
                                                 engine::TerminationToken token) {
  DirWatchOutcome outcome;
  std::optional<std::string> state_file = store->state_file;
  auto selecting = runtime::run_blocking(
      [events = std::move(events), filter, state_file] { return select_changes(events, filter, state_file); });
  Selection selection = co_await std::move(selecting);

  std::vector<FileEntry> stable;
  // Without a stability time, or with no present file, nothing is waited for.
  if (filter.stability_ms == 0 || selection.pending.empty()) {
    stable = std::move(selection.pending);
  } else {
    const auto cap = std::chrono::steady_clock::now() + filter.stability_cap;
    std::vector<FileEntry> pending = std::move(selection.pending);
    for (;;) {
      auto pause = runtime::sleep_for(std::chrono::milliseconds(filter.stability_ms));
      auto terminated = token.cancelled();
      auto woke = co_await runtime::race(std::move(pause), std::move(terminated));
      // Clearing stable leaves by_path empty, so the loop below skips every present file,
      // including those that had already settled. Rows for vanished files are still written.
      if (woke.index() == 1) {
        stable.clear();
        break;
      }
      auto examining = runtime::run_blocking([pending] { return examine_again(pending); });
      StabilityRound round = co_await std::move(examining);
      for (FileEntry& e : round.stable) stable.push_back(std::move(e));
      pending = std::move(round.pending);
      if (pending.empty()) break;
      // Tested after a round, so at least one examination takes place even with a tiny cap. With
      // the default of five minutes, the first round that ends at or past that point hands over
      // whatever is still changing.
      if (std::chrono::steady_clock::now() >= cap) {
        outcome.still_changing = pending.size();
        for (FileEntry& e : pending) stable.push_back(std::move(e));
        break;
      }
    }
  }

  // Holds the entries as last examined, so rows carry the settled size and time and not those from
  // the selection.
  std::unordered_map<std::string, FileEntry> by_path;
  for (FileEntry& e : stable) by_path.insert_or_assign(e.path, std::move(e));

  engine::RowBatchWriter writer(output);
  for (SelectedChange& change : selection.changes) {
    plan::Row row;
    if (change.present) {
      auto it = by_path.find(change.path);
      if (it == by_path.end()) continue;
      // Rows already made leave before the file is hashed off the task.
      if (store->mode == DedupMode::hash) (void)co_await writer.flush();
      auto keying = key_for_emission(store, it->second, token);
      std::optional<std::optional<std::string>> key = co_await std::move(keying);
      if (!key) break;  // terminated while hashing
      // A duplicate is skipped before the counter moves, so it does not use up the limit.
      if (!mark_key_seen(*store, *key)) continue;
      row = build_file_event_row(it->second, change.kind, std::move(change.old_path));
    } else {
      row = build_gone_file_row(change.path, change.kind, std::move(change.old_path));
    }
    ++outcome.emitted;
    if (!writer.push(std::move(row))) break;
    if (writer.full()) (void)co_await writer.flush();
    // Zero means no limit. With a limit of 2 the loop ends right after the second row, and the
    // remaining files are never marked as seen, so they stay eligible for a later run.
    if (filter.limit != 0 && outcome.emitted >= filter.limit) break;
  }
  co_await writer.flush();
  co_return outcome;
}

}  // namespace velmora::nodes::dir_watcher
