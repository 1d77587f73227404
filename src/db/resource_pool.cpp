/*
 * Keeps one shared database connection per resource id and opens it on first use.
 * get_or_open_connection looks in the pool, opens outside the lock and looks again before storing;
 * connect_with_retry repeats that call under a policy and reports its progress to the monitor;
 * take_lane_connections empties the pool for its caller. The entries are touched only under the
 * pool's async mutex.
 */
#include "db/resource_pool.h"

#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/diagnostics.h"
#include "base/secrets.h"
#include "runtime/timer.h"

namespace velmora::db {

// Two tasks may open the same resource at once. The first to store its connection wins, and the
// other closes its own and returns the stored one, so both end up sharing it.
asio::awaitable<Result<DbConnection>> get_or_open_connection(std::shared_ptr<ResourcePool> pool,
                                                             std::string resource_id, DbConnectSpec spec) {
  {
    auto locking = pool->lock().lock();
    runtime::AsyncMutexGuard guard = co_await std::move(locking);
    auto it = pool->entries().find(resource_id);
    if (it != pool->entries().end()) {
      diag::stderr_line(fmt::format("[pool] REUSING existing connection for resource '{}'", resource_id));
      co_return it->second;
    }
  }
  // Opening can be slow, so it runs without the lock and lookups of other resources are not held
  // up. The price is the second lookup below.
  auto opening = open_db_connection(std::move(spec));
  Result<DbConnection> opened = co_await std::move(opening);
  if (!opened) co_return std::move(opened).take_error();
  std::optional<DbConnection> loser;
  DbConnection result = *opened;
  {
    auto locking = pool->lock().lock();
    runtime::AsyncMutexGuard guard = co_await std::move(locking);
    auto it = pool->entries().find(resource_id);
    if (it != pool->entries().end()) {
      loser = std::move(*opened);
      result = it->second;
    } else {
      diag::stderr_line(fmt::format("[pool] OPENING new connection for resource '{}'", resource_id));
      pool->entries().emplace(resource_id, *opened);
    }
  }
  // The pool that lost the race is closed at once, outside the lock.
  if (loser) {
    auto closing = loser->close();
    co_await std::move(closing);
  }
  co_return result;
}

asio::awaitable<Result<DbConnection>> connect_with_retry(std::shared_ptr<ResourcePool> pool, std::string resource_id,
                                                         DbConnectSpec spec,
                                                         std::optional<monitor::RetryPolicy> policy,
                                                         monitor::NodeEventSource source, std::string label) {
  // Without a policy there is a single attempt, and nothing is sent to the monitor.
  if (!policy) {
    auto opening = get_or_open_connection(pool, resource_id, spec);
    Result<DbConnection> once = co_await std::move(opening);
    co_return once;
  }
  // Counts failed tries that were followed by another, so the total is one more than the policy's
  // count. With a count of 2 the log shows retries 1/2 and 2/2, then a failure after 3 attempts.
  std::uint32_t attempts = 0;
  for (;;) {
    auto opening = get_or_open_connection(pool, resource_id, spec);
    Result<DbConnection> got = co_await std::move(opening);
    if (got) {
      if (attempts > 0)
        monitor::emit_node_log(source, label, "warn", 0,
                               fmt::format("Connection succeeded on attempt {} of {}", attempts + 1,
                                           static_cast<std::uint64_t>(policy->count) + 1),
                               "panel");
      co_return got;
    }
    // A count of 0 behaves like having no policy: the first error is returned without a log entry.
    // Where count + 1 is printed, it is widened to 64 bits so that the largest count cannot wrap
    // to 0.
    if (attempts >= policy->count) {
      if (policy->count > 0)
        monitor::emit_node_log(source, label, "warn", 0,
                               fmt::format("Connection failed after {} attempts: {}",
                                           static_cast<std::uint64_t>(policy->count) + 1, got.error()),
                               "panel");
      co_return got;
    }
    ++attempts;
    std::string text = fmt::format("Resource unavailable ({}). Retrying {}/{} in {}s", got.error(), attempts,
                                   policy->count, policy->delay);
    diag::stderr_line(secrets::mask_secrets(fmt::format("[pool] resource '{}': {}", resource_id, text)));
    monitor::emit_node_log(source, label, "warn", 0, std::move(text), "panel");
    auto pause = runtime::sleep_for(std::chrono::seconds(policy->delay));
    co_await std::move(pause);
  }
}

asio::awaitable<std::vector<std::pair<std::string, DbConnection>>> take_lane_connections(
    std::shared_ptr<ResourcePool> pool) {
  std::map<std::string, DbConnection> entries;
  {
    auto locking = pool->lock().lock();
    runtime::AsyncMutexGuard guard = co_await std::move(locking);
    // The swap leaves the pool empty in one step under the lock, so a later lookup opens afresh
    // instead of finding a connection that is being taken away. Nothing is closed here; the caller
    // receives the connections in order of resource id.
    entries.swap(pool->entries());
  }
  std::vector<std::pair<std::string, DbConnection>> out;
  for (auto& [id, conn] : entries) out.emplace_back(id, std::move(conn));
  co_return out;
}

}  // namespace velmora::db
