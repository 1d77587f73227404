#pragma once
// A small pool of client connections of one database resource. Acquiring waits in arrival
// order for a free place, within the acquire time-out; a new connection is opened on the
// blocking pool. Idle connections are closed after the idle time-out and every connection
// after its lifetime; closing the pool refuses new acquisitions and waits for the
// connections in use to come back.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "runtime/async_mutex.h"
#include "runtime/blocking_pool.h"
#include "runtime/notify.h"
#include "runtime/timer.h"

namespace velmora::db {

struct PoolSettings {
  std::size_t max_open = 1;
  std::chrono::steady_clock::duration acquire_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(600);
  std::chrono::steady_clock::duration max_lifetime = std::chrono::seconds(1800);
};

inline constexpr const char* kPoolClosedText = "the connection pool is closed";
inline constexpr const char* kPoolTimedOutText = "timed out while waiting for a free connection of the pool";

template <class C>
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool<C>> {
 public:
  using Clock = std::chrono::steady_clock;
  // Opens one connection; blocking, runs on the blocking pool. Its error texts must carry no secret.
  using Opener = std::function<Result<std::unique_ptr<C>>()>;

  // One connection taken out of the pool; it goes back when the lease ends, unless discarded
  // (a connection left in an unknown state, such as a query cancelled half-way).
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)), created_(o.created_), discard_(o.discard_.load()) {}
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        release();
        pool_ = std::move(o.pool_);
        conn_ = std::move(o.conn_);
        created_ = o.created_;
        discard_ = o.discard_.load();
      }
      return *this;
    }
    ~Lease() { release(); }
    C& operator*() const { return *conn_; }
    C* operator->() const { return conn_.get(); }
    C* get() const { return conn_.get(); }
    void discard() { conn_.reset(); }
    // Takes the connection out for good (its place in the pool is given back).
    std::unique_ptr<C> take() { return std::move(conn_); }
    // The connection is closed instead of going back when the lease ends (it may still be
    // in use until then, on another thread).
    void discard_on_release() { discard_ = true; }

   private:
    friend class ConnectionPool;
    Lease(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<C> conn, Clock::time_point created)
        : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}
    void release() {
      if (discard_) conn_.reset();
      if (pool_) std::exchange(pool_, nullptr)->give_back(std::move(conn_), created_);
    }
    std::shared_ptr<ConnectionPool> pool_;
    std::unique_ptr<C> conn_;
    Clock::time_point created_{};
    std::atomic<bool> discard_{false};
  };

  ConnectionPool(PoolSettings settings, Opener opener) : settings_(settings), opener_(std::move(opener)) {
    if (settings_.max_open == 0) settings_.max_open = 1;
  }

  // Opens the pool with its first connection, within the acquire time-out.
  static asio::awaitable<Result<std::shared_ptr<ConnectionPool>>> open(PoolSettings settings, Opener opener) {
    auto pool = std::make_shared<ConnectionPool>(settings, std::move(opener));
    // Awaitables are built apart from their co_await (g++ 12 mishandles temporaries there).
    asio::awaitable<Result<std::unique_ptr<C>>> opening = open_connection(pool->opener_);
    auto limited = runtime::with_time_limit(std::move(opening), pool->settings_.acquire_timeout);
    std::optional<Result<std::unique_ptr<C>>> first = co_await std::move(limited);
    if (!first) co_return make_error(kPoolTimedOutText);
    if (!*first) co_return std::move(*first).take_error();
    std::lock_guard lock(pool->mutex_);
    pool->idle_.push_back(Idle{std::move(**first), Clock::now(), Clock::now()});
    ++pool->open_count_;
    co_return pool;
  }

  // A connection, waiting at most the acquire time-out (arrival order among waiters).
  asio::awaitable<Result<Lease>> acquire() {
    auto self = this->shared_from_this();
    asio::awaitable<Result<Lease>> acquiring = acquire_unbounded(self);
    auto limited = runtime::with_time_limit(std::move(acquiring), settings_.acquire_timeout);
    std::optional<Result<Lease>> got = co_await std::move(limited);
    if (!got) co_return make_error(kPoolTimedOutText);
    co_return std::move(*got);
  }

  // Refuses new acquisitions, closes the idle connections and waits until those in use are back.
  asio::awaitable<void> close() {
    std::deque<Idle> idle;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      idle.swap(idle_);
      open_count_ -= idle.size();
    }
    auto closing = close_connections(std::move(idle));
    co_await std::move(closing);
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (in_use_ == 0) break;
      }
      auto waiting = returned_.notified();
      co_await std::move(waiting);
    }
    slot_free_.notify_waiters();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t open_connections() const {
    std::lock_guard lock(mutex_);
    return open_count_;
  }
  std::size_t idle_connections() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
  }

 private:
  struct Idle {
    std::unique_ptr<C> conn;
    Clock::time_point created;
    Clock::time_point idle_since;
  };

  static asio::awaitable<Result<std::unique_ptr<C>>> open_connection(Opener opener) {
    auto job = [opener] { return opener(); };
    auto running = runtime::run_blocking(std::move(job));
    Result<std::unique_ptr<C>> opened = co_await std::move(running);
    co_return opened;
  }

  // Closing may wait on the network: on the blocking pool.
  static asio::awaitable<void> close_connections(std::deque<Idle> conns) {
    if (conns.empty()) co_return;
    auto holder = std::make_shared<std::deque<Idle>>(std::move(conns));
    auto job = [holder] { holder->clear(); };
    auto running = runtime::run_blocking(std::move(job));
    co_await std::move(running);
  }

  static asio::awaitable<Result<Lease>> acquire_unbounded(std::shared_ptr<ConnectionPool> self) {
    // Waiters queue on the gate in arrival order; the one at its head waits for a free place.
    auto locking = self->gate_.lock();
    runtime::AsyncMutexGuard gate = co_await std::move(locking);
    std::deque<Idle> expired;
    std::optional<Idle> reuse;
    for (;;) {
      {
        std::lock_guard lock(self->mutex_);
        if (self->closed_) co_return make_error(kPoolClosedText);
        if (self->in_use_ < self->settings_.max_open) {
          ++self->in_use_;
          Clock::time_point now = Clock::now();
          while (!self->idle_.empty()) {
            Idle candidate = std::move(self->idle_.back());
            self->idle_.pop_back();
            if (now - candidate.idle_since >= self->settings_.idle_timeout ||
                now - candidate.created >= self->settings_.max_lifetime) {
              --self->open_count_;
              expired.push_back(std::move(candidate));
              continue;
            }
            reuse.emplace(std::move(candidate));
            break;
          }
          if (!reuse) ++self->open_count_;
          break;
        }
      }
      auto waiting = self->slot_free_.notified();
      co_await std::move(waiting);
    }
    gate.unlock();
    auto closing = close_connections(std::move(expired));
    co_await std::move(closing);
    if (reuse) co_return Lease(self, std::move(reuse->conn), reuse->created);
    // The place is ours: give it back if opening fails or the wait is cancelled.
    struct PlaceGuard {
      ConnectionPool* pool;
      bool armed = true;
      ~PlaceGuard() {
        if (armed) pool->give_back(nullptr, Clock::now());
      }
    } place{self.get()};
    asio::awaitable<Result<std::unique_ptr<C>>> opening = open_connection(self->opener_);
    Result<std::unique_ptr<C>> opened = co_await std::move(opening);
    if (!opened) co_return std::move(opened).take_error();
    place.armed = false;
    co_return Lease(self, std::move(*opened), Clock::now());
  }

  void give_back(std::unique_ptr<C> conn, Clock::time_point created) {
    std::unique_ptr<C> drop;
    {
      std::lock_guard lock(mutex_);
      --in_use_;
      if (conn && !closed_ && Clock::now() - created < settings_.max_lifetime) {
        idle_.push_back(Idle{std::move(conn), created, Clock::now()});
      } else {
        --open_count_;
        drop = std::move(conn);
      }
    }
    slot_free_.notify_one();
    returned_.notify_one();
    // A dropped connection closes here: the last use of a discarded or expired one.
  }

  PoolSettings settings_;
  Opener opener_;
  runtime::AsyncMutex gate_;
  runtime::Notify slot_free_;
  runtime::Notify returned_;
  mutable std::mutex mutex_;
  std::deque<Idle> idle_;
  std::size_t in_use_ = 0;
  std::size_t open_count_ = 0;
  bool closed_ = false;
};

}  // namespace velmora::db
