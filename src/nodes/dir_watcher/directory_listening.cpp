/*
 * Turns file-system events into lane sessions, one after another, for a node that listens
 * continuously. The watcher's callback pushes raw events into a queue; the loop in
 * run_directory_listening takes one, gathers those that follow within the debounce time, tests the
 * batch off the coroutine's thread, stores it under the node key and runs a session. The registry
 * entry for that key owns the live watcher, so whoever takes the entry out decides when it stops.
 * ListeningEnd must exist once the watcher is registered, because it undoes the registration on
 * every way out.
 */
#include "nodes/dir_watcher/directory_listening.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "runtime/blocking_pool.h"
#include "runtime/race.h"
#include "runtime/timer.h"
#include "runtime/unbounded_queue.h"
#include "monitor/event_bus.h"
#include "monitor/node_events.h"
#include "nodes/dir_watcher/dir_watcher_dedup.h"
#include "nodes/dir_watcher/dir_watcher_events.h"
#include "nodes/dir_watcher/dir_watcher_files.h"
#include "nodes/dir_watcher/dir_watcher_node.h"
#include "nodes/dir_watcher/fs_watcher.h"

namespace velmora::nodes::dir_watcher {

using namespace engine;
namespace {

using EventQueue = runtime::UnboundedQueue<RawFileEvent>;

// Uses lstat, so a symbolic link whose target is missing still counts as present.
bool path_is_gone(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0;
}

// Whatever way listening ends (a failed session, cancellation, the lane task dropped), the
// watcher stops, the node's in-memory deduplication set goes and the queue closes. Stopping the
// watcher joins its thread: finish() does that on the blocking pool; the destructor, left
// for an ending by exception, cannot wait for it.
class ListeningEnd {
 public:
  ListeningEnd(std::string node_key, EventQueue queue) : node_key_(std::move(node_key)), queue_(std::move(queue)) {}
  ~ListeningEnd() {
    if (finished_) return;
    // The watcher goes before the queue closes: once its thread has stopped, no callback can push
    // any more.
    std::optional<WatcherOwner> watcher = active_watchers().take(node_key_);
    watcher.reset();
    forget_memory_dedup_set(node_key_);
    queue_.close();
  }
  asio::awaitable<void> finish() {
    auto stopping = runtime::release_blocking(active_watchers().take(node_key_));
    co_await std::move(stopping);
    // Set only after the wait: if that throws, the destructor still forgets the deduplication set
    // and closes the queue.
    finished_ = true;
    forget_memory_dedup_set(node_key_);
    queue_.close();
  }
  ListeningEnd(const ListeningEnd&) = delete;
  ListeningEnd& operator=(const ListeningEnd&) = delete;

 private:
  std::string node_key_;
  EventQueue queue_;
  bool finished_ = false;
};

// The next event, or none when the deadline came first or the queue closed.
asio::awaitable<std::optional<RawFileEvent>> next_event_before(EventQueue queue,
                                                               std::chrono::steady_clock::time_point deadline) {
  // The order of the race matters: index 0 is the pop, whose own result is empty when the queue
  // closed, and index 1 is the timer.
  auto popped = queue.pop();
  auto timer = runtime::sleep_until(deadline);
  auto r = co_await runtime::race(std::move(popped), std::move(timer));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(r));
}

}  // namespace

bool watch_batch_is_relevant(const std::vector<RawFileEvent>& batch, const DirWatcherListeningSettings& settings) {
  std::vector<WatchChange> changes;
  for (const RawFileEvent& event : batch) translate_watch_event(event, changes);
  for (const WatchChange& change : changes) {
    const std::string name = path_file_name(change.path);
    // Tested before the pattern, so a pattern that also fits the state file's name cannot let a
    // change of that file start a session.
    if (settings.state_file_name && is_state_file_name(*settings.state_file_name, name)) continue;
    if (!match_file_pattern(settings.pattern, name)) continue;
    ChangeKind kind = change.kind;
    // The kind is replaced, not added: with only deleted wanted, a renamed change whose path no
    // longer exists passes; with only renamed wanted, the same change does not.
    if (kind == ChangeKind::renamed && path_is_gone(change.path)) kind = ChangeKind::deleted;
    if (settings.events.contains(kind)) return true;
  }
  return false;
}

asio::awaitable<Result<SessionNodeStats>> run_directory_listening(ListeningLane listening) {
  const plan::NodePlan node = listening.lane.nodes[listening.node_index];
  auto spec = plan::read_node_spec(node.spec);
  if (!spec) co_return make_error(format_dir_watcher_error(node.node_id, spec.error()));
  Result<DirWatcherListeningSettings> read = read_dir_watcher_listening_settings(*spec);
  if (!read) co_return make_error(format_dir_watcher_error(node.node_id, read.error()));
  const DirWatcherListeningSettings settings = std::move(*read);
  Result<std::string> directory = resolve_watch_directory(settings.directory, listening.lane.variables, nullptr);
  if (!directory) co_return make_error(format_dir_watcher_error(node.node_id, directory.error()));
  const std::chrono::milliseconds debounce = settings.debounce;
  const bool recursive = settings.recursive;

  const std::string node_key = format_node_key(listening.run_id, node.node_id);
  EventQueue queue;
  const monitor::NodeEventSource source{listening.run_id, listening.lane.lane_id, node.node_id, node.label};
  // An error of the notifier does not stop listening, but it means events were lost: the
  // node says so.
  Result<std::unique_ptr<FsWatcher>> watcher =
      FsWatcher::create([queue, source](FsWatchMessage m) mutable {
        if (m.event) {
          queue.push(std::move(*m.event));
        } else {
          monitor::emit_node_log(source, source.label, "warn", 0, lost_events_warning(m.error), "panel");
        }
      });
  if (!watcher) co_return make_error(fmt::format("watch_subs: creating watcher: {}", watcher.error()));
  Result<void> watched = (*watcher)->watch(*directory, recursive);
  if (!watched) co_return make_error(fmt::format("watch_subs: watch '{}': {}", *directory, watched.error()));
  // The shared_ptr<void> keeps the deleter of FsWatcher, so dropping the last owner runs its
  // destructor. Being in the registry also lets forget_run stop the watcher by the run's prefix.
  active_watchers().put(node_key, WatcherOwner(std::shared_ptr<FsWatcher>(std::move(*watcher))));
  ListeningEnd end(node_key, queue);

  Result<SessionNodeStats> last = SessionNodeStats{};
  std::uint32_t session = 0;
  for (;;) {
    // Emitted on each pass, so also again after a batch that started no session.
    monitor::emit_node_started(source);
    auto popped = queue.pop();
    auto cancelled = listening.token.cancelled();
    auto first = co_await runtime::race(std::move(popped), std::move(cancelled));
    // Index 1 is cancellation; an empty pop means the queue closed. Both leave with the result of
    // the last session, or the initial empty success.
    if (first.index() == 1 || !std::get<0>(first)) break;

    std::vector<RawFileEvent> batch;
    batch.push_back(std::move(*std::get<0>(first)));
    // A fixed window: events after the first do not move its end.
    const auto deadline = std::chrono::steady_clock::now() + debounce;
    // With a debounce of 500 ms and a first event at 0, one at 400 joins the batch and one at 600
    // opens the next. A queue that closes also ends this loop; the batch gathered so far is still
    // tested, and the next pop ends the outer loop.
    for (;;) {
      auto next = next_event_before(queue, deadline);
      std::optional<RawFileEvent> more = co_await std::move(next);
      if (!more) break;
      batch.push_back(std::move(*more));
    }

    // On the blocking pool because the test may call lstat. The lambda works on copies, since the
    // batch is still needed below.
    auto testing = runtime::run_blocking([batch, settings] { return watch_batch_is_relevant(batch, settings); });
    const bool relevant = co_await std::move(testing);
    if (!relevant) continue;

    ++session;
    // Must come before the put, which moves the batch away and with it the size reported here.
    // Sessions count from 1, and batches that were dropped use no number.
    monitor::publish_event(monitor::LaneSessionStarted{listening.run_id, listening.lane.lane_id, node.node_id,
                                                       session, static_cast<std::uint32_t>(batch.size())});
    // Stored before the session starts, so that take_watch_subscription can find it. The whole
    // batch goes in, including changes that did not match.
    watch_subscriptions().put(node_key, std::move(batch));
    // Events that arrive while the session runs stay in the queue and form the next batch; two
    // sessions of this loop never overlap.
    auto running = run_listening_session(listening);
    last = co_await std::move(running);
    if (listening.token.is_cancelled() || !last.ok()) break;
  }
  auto finishing = end.finish();
  co_await std::move(finishing);
  co_return last;
}

}  // namespace velmora::nodes::dir_watcher
