#pragma once
// The lane session's registry of open database resources, keyed by resource id. The first
// successful opener of an id fixes its pool for the session; the lock is never held while a
// pool opens, so a slow database does not hold up requests for other resources.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "db/db_connection.h"
#include "monitor/node_events.h"
#include "monitor/retry_policy.h"
#include "runtime/async_mutex.h"

namespace velmora::db {

class ResourcePool {
 public:
  runtime::AsyncMutex& lock() { return lock_; }
  std::map<std::string, DbConnection>& entries() { return entries_; }

 private:
  runtime::AsyncMutex lock_;
  std::map<std::string, DbConnection> entries_;
};

asio::awaitable<Result<DbConnection>> get_or_open_connection(std::shared_ptr<ResourcePool> pool,
                                                             std::string resource_id, DbConnectSpec spec);

// At most 1 + count attempts, `delay` seconds apart, each failure but the last announced on
// standard error and as a panel warning.
asio::awaitable<Result<DbConnection>> connect_with_retry(std::shared_ptr<ResourcePool> pool, std::string resource_id,
                                                         DbConnectSpec spec,
                                                         std::optional<monitor::RetryPolicy> policy,
                                                         monitor::NodeEventSource source, std::string label);

// Empties the registry and hands over every pool it held, for the lane end to close.
asio::awaitable<std::vector<std::pair<std::string, DbConnection>>> take_lane_connections(
    std::shared_ptr<ResourcePool> pool);

}  // namespace velmora::db
