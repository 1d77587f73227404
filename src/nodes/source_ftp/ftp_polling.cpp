/*
 * Waits for remote files to settle and starts a lane session for each group that has. The loop in
 * run_ftp_polling pauses, runs a check, stores the resulting group in the pending registry and
 * then runs the session, whose source node takes the group out under the same key. The snapshot
 * belongs to that loop and lives in memory, so after a restart a file must again be seen by two
 * checks. The record of fetched files is read from disk at each check instead, because the
 * sessions change it.
 */
#include "nodes/source_ftp/ftp_polling.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "connectors/ftp_resource.h"
#include "connectors/remote_listing.h"
#include "nodes/source_ftp/pending_ftp_groups.h"
#include "runtime/blocking_pool.h"
#include "runtime/race.h"
#include "runtime/timer.h"
#include "monitor/event_bus.h"
#include "monitor/node_events.h"
#include "nodes/source_ftp/ftp_fetch_state.h"
#include "nodes/source_ftp/source_ftp_settings.h"

namespace velmora::nodes::source_ftp {

using namespace engine;

// The first sight of a file only records it; a later check returns it if size and time still
// match. A file of 100 bytes at check 1 and 150 at checks 2 and 3 is recorded, recorded anew, then
// returned at check 3.
std::vector<connectors::RemoteFileEntry> select_stable_files(FtpChangeSnapshot& snapshot,
                                                             const std::vector<connectors::RemoteFileEntry>& listing,
                                                             const std::unordered_set<std::string>& fetched_keys,
                                                             std::string_view file_order, std::uint64_t max_files) {
  std::vector<connectors::RemoteFileEntry> group;
  std::unordered_set<std::string> seen;
  for (const connectors::RemoteFileEntry& entry : listing) {
    if (entry.is_dir) continue;
    seen.insert(entry.path);
    if (fetched_keys.count(format_fetch_key(entry)) > 0) {
      // Forgetting a fetched file makes a later change start over: its new key is not recorded, so
      // it needs two matching checks again.
      snapshot.erase(entry.path);
      continue;
    }
    auto it = snapshot.find(entry.path);
    // When the modification time is unknown in both checks, the two empty values compare equal and
    // the size alone decides.
    if (it != snapshot.end() && it->second.size == entry.size && it->second.modified_at == entry.modified_at) {
      // The snapshot entry stays, so a file whose session did not record it is returned again by
      // the next check.
      group.push_back(entry);
    } else {
      snapshot[entry.path] = SeenRemoteFile{entry.size, entry.modified_at};
    }
  }
  // Drops files that have left the listing; one that reappears under the same path counts as seen
  // for the first time. Fetched files were already erased above.
  std::erase_if(snapshot, [&](const auto& item) { return seen.count(item.first) == 0; });
  // Sorting comes before the cut, so the limit keeps the first files in the requested order.
  sort_remote_files(group, file_order);
  // Files cut off stay in the snapshot and come again with a later group.
  if (max_files > 0 && group.size() >= max_files) group.resize(max_files);
  return group;
}

// The snapshot must outlive the awaitable. It is touched only in the last step, so a check that
// fails earlier leaves what previous checks saw intact.
asio::awaitable<Result<std::vector<connectors::RemoteFileEntry>>> check_ftp_changes(plan::NodeSpec spec,
                                                                                    std::string node_id,
                                                                                    FtpChangeSnapshot* snapshot) {
  // Read at every check: secret references of the resource are resolved afresh.
  Result<SourceFtpSettings> settings = read_source_ftp_settings(spec);
  if (!settings) co_return make_error(settings.error());
  std::string remote_path = settings->remote_path;
  std::optional<std::string> pattern = settings->file_pattern;
  Result<std::vector<connectors::RemoteFileEntry>> listing = co_await connectors::list_remote_files(
      settings->resource, remote_path, std::move(pattern), settings->recursive);
  if (!listing) {
    co_return make_error(fmt::format("listing of '{}' failed: {}", remote_path, listing.error()));
  }
  // Read afresh every time: what the last session fetched must not come again.
  auto loading = runtime::run_blocking([state_path = resolve_fetch_state_path(settings->state_file, node_id)] {
    return load_fetch_state(state_path);
  });
  Result<FetchState> fetched = co_await std::move(loading);
  // An unreadable state fails the check; treating it as empty would hand out files that were
  // already fetched.
  if (!fetched) co_return make_error(fetched.error());
  co_return select_stable_files(*snapshot, *listing, *fetched, settings->file_order, settings->max_files);
}

namespace {

const std::string& label_of(const plan::LanePlan& lane, const std::string& node_id) {
  for (const plan::NodePlan& node : lane.nodes) {
    if (node.node_id == node_id) return node.label;
  }
  static const std::string none;
  return none;
}

// Abandons the wait as soon as the token is cancelled; none then.
template <class T>
asio::awaitable<std::optional<T>> unless_cancelled(TerminationToken token, asio::awaitable<T> wait) {
  auto cancelled = token.cancelled();
  auto r = co_await runtime::race(std::move(cancelled), std::move(wait));
  // Index 0 is the cancellation, which was passed to the race first.
  if (r.index() == 0) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<1>(r)));
}

// Gives the sleep a value, since unless_cancelled wraps its result in an optional and an optional
// cannot hold void.
asio::awaitable<bool> slept(std::chrono::seconds d) {
  co_await runtime::sleep_for(d);
  co_return true;
}

}  // namespace

asio::awaitable<Result<SessionNodeStats>> run_ftp_polling(ListeningLane listening) {
  const plan::NodePlan& node = listening.lane.nodes[listening.node_index];
  const std::string node_id = node.node_id;
  Result<plan::NodeSpec> spec = plan::read_node_spec(node.spec);
  if (!spec) co_return make_error(fmt::format("source_ftp {}: {}", node_id, spec.error()));
  // A bad spec or a missing resource ends the listening at once, whereas a failed check further
  // down is logged and retried.
  if (!spec->resource().is_object()) co_return make_error(fmt::format("source_ftp {}: {}", node_id, kNoFtpResource));
  const std::string node_key = format_node_key(listening.run_id, node_id);
  monitor::NodeEventSource source;
  source.run_id = listening.run_id;
  source.lane_id = listening.lane.lane_id;
  source.node_id = node_id;
  source.label = label_of(listening.lane, node_id);
  const std::uint64_t interval = read_poll_interval(*spec);
  monitor::emit_node_log(
      source, source.label, "info", 0,
      fmt::format("FTP: listening (checking every {} s; a file is read once it has not changed between two checks)",
                  interval),
      "panel");

  FtpChangeSnapshot snapshot;
  bool first_check = true;
  Result<SessionNodeStats> last = SessionNodeStats{};
  std::uint32_t session = 0;
  const TerminationToken& token = listening.token;
  for (;;) {
    monitor::publish_event(monitor::NodeStarted{source.run_id, source.lane_id, node_id, source.label});
    // The first check runs without a pause, but it can only fill the snapshot. With an interval of
    // 30 s, the first session starts after about 30 s at the earliest.
    if (!first_check) {
      auto pause = slept(std::chrono::seconds(interval));
      std::optional<bool> waited = co_await unless_cancelled(token, std::move(pause));
      if (!waited) break;
    }
    // Cleared before the check, so that a failed or empty first check is also followed by a pause
    // instead of an immediate retry.
    first_check = false;
    auto check = check_ftp_changes(*spec, node_id, &snapshot);
    std::optional<Result<std::vector<connectors::RemoteFileEntry>>> checked =
        co_await unless_cancelled(token, std::move(check));
    if (!checked) break;
    if (!*checked) {
      monitor::emit_node_log(
          source, source.label, "warn", 0,
          fmt::format("FTP: check failed, retrying in {} s — {}", interval, checked->error()), "panel");
      continue;
    }
    std::vector<connectors::RemoteFileEntry> group = std::move(**checked);
    if (group.empty()) continue;
    ++session;
    monitor::publish_event(monitor::LaneSessionStarted{source.run_id, source.lane_id, node_id, session,
                                                       static_cast<std::uint32_t>(group.size())});
    // The group must be stored before the session starts, because the session's source node looks
    // for it there and reads nothing if it is absent. Its size was published above, before the
    // move empties it.
    pending_ftp_groups().put(node_key, std::move(group));
    last = co_await run_listening_session(listening);
    // A failed session ends the listening with its error. A cancellation seen during a pause or a
    // check leaves the previous session's result in place.
    if (token.is_cancelled() || !last) break;
  }
  co_return last;
}

}  // namespace velmora::nodes::source_ftp
