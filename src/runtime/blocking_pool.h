#pragma once
// The pool for blocking calls (ODBC, SSH, file reads, synchronous directory calls). It grows on
// demand up to 512 threads; idle threads leave after a keep-alive. Jobs cannot be interrupted:
// a task that stops waiting for one (cancelled, raced out) abandons it and the job runs on,
// keeping what it captured alive.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/task_failure.h"

namespace velmora::runtime {

// A move-only job.
class BlockingJob {
 public:
  BlockingJob() = default;
  template <class F>
  explicit BlockingJob(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
  void operator()() { impl_->run(); }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : fn(std::move(f)) {}
    void run() override { fn(); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

class BlockingPool {
 public:
  static constexpr std::size_t max_threads = 512;

  explicit BlockingPool(std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(BlockingJob job);
  // Lets queued jobs run, then waits until every thread has ended.
  void shutdown();
  std::size_t thread_count() const;

 private:
  struct Shared;
  static void worker_loop(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

namespace detail {

struct BlockingUnit {};

template <class R>
using BlockingValue = std::conditional_t<std::is_void_v<R>, BlockingUnit, R>;

template <class R>
struct BlockingOutcome {
  std::optional<BlockingValue<R>> value;
  std::string panic;  // set when the job crashed
};

template <class R, class F>
asio::awaitable<R> run_blocking_on(BlockingPool* pool, F fn) {
  using Outcome = BlockingOutcome<R>;
  std::uint64_t task_number = next_task_number();
  std::pair<OneshotSender<Outcome>, OneshotReceiver<Outcome>> ends = make_oneshot<Outcome>();
  pool->submit(BlockingJob([tx = std::move(ends.first), fn = std::move(fn), task_number]() mutable {
    Outcome out;
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        out.value.emplace();
      } else {
        out.value.emplace(fn());
      }
    } catch (...) {
      out.panic = describe_panic(task_number, std::current_exception());
    }
    // The waiter may have gone (abandoned): the result is then dropped here.
    (void)tx.send(std::move(out));
  }));
  std::optional<Outcome> got = co_await ends.second.receive();
  if (!got) throw TaskPanic(fmt::format("task {} was cancelled", task_number));
  if (!got->value) throw TaskPanic(got->panic);
  if constexpr (!std::is_void_v<R>) co_return std::move(*got->value);
}

}  // namespace detail

// Runs fn on the blocking pool and waits for its result without holding a worker thread.
// A job that throws makes the wait throw TaskPanic with the runtime's description. Cancelling
// the wait abandons the job.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F fn) {
  return detail::run_blocking_on<std::invoke_result_t<F&>>(&pool, std::move(fn));
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  return detail::run_blocking_on<std::invoke_result_t<F&>>(&Runtime::current().blocking_pool(), std::move(fn));
}

// Lets go of what it is given on the blocking pool and waits for that: for owners whose release
// blocks (joins a thread, removes a folder). Cancelling the wait abandons the job, which still
// lets go.
template <class T>
asio::awaitable<void> release_blocking(T owned) {
  auto releasing = run_blocking([held = std::move(owned)]() mutable { T released = std::move(held); });
  co_await std::move(releasing);
}

}  // namespace velmora::runtime
