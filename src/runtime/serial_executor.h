#pragma once
// A serial executor: the functions given to it run one at a time, in the order given, like a
// strand's. A lane's tasks share one, so that a batch of rows handed from stage to stage is read
// on the core that wrote it; a row read on another core costs two to three times as much.
//
// Its one difference from a strand: a thread of the blocking pool that hands rows to a lane can
// run the lane's work itself. Inside a SerialHelp, the first idle serial queue that the thread
// wakes (by completing a task's wait) is held for it instead of going to a worker; run_held()
// then runs it on that thread, where the rows it just made are still in the cache. Before the
// thread blocks, a queue it holds goes to the workers (before_blocking_wait), so that the work
// it waits for can never wait for it.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/execution/blocking.hpp>
#include <asio/execution/context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>

#include "runtime/blocking_pool.h"

namespace velmora::runtime {

class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
 public:
  explicit SerialQueue(asio::any_io_executor inner) : inner_(std::move(inner)) {}

  template <class F>
  void push(F&& f) {
    enqueue(BlockingJob(std::decay_t<F>(std::forward<F>(f))));
  }

  // Runs up to `turn` functions on the calling thread, which holds the queue; then the queue is
  // let go (idle when nothing is left, else handed to a worker).
  void run(std::size_t turn);
  // Hands a queue that this thread holds to a worker.
  void schedule();
  // Drops the functions not run: the runtime is going away and its worker never came.
  void drop_unrun() noexcept;

 private:
  void enqueue(BlockingJob job);
  void let_go();

  const asio::any_io_executor inner_;
  std::mutex mutex_;
  std::deque<BlockingJob> jobs_;
  bool held_ = false;  // a thread runs the queue, or is about to
};

class SerialExecutor {
 public:
  SerialExecutor(std::shared_ptr<SerialQueue> queue, asio::any_io_executor inner)
      : queue_(std::move(queue)), inner_(std::move(inner)) {}

  // Never runs a function inside execute: the caller's view of it must be copied.
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  template <class Property>
    requires requires(const asio::any_io_executor& e, const Property& p) { asio::query(e, p); }
  decltype(auto) query(const Property& p) const {
    return asio::query(inner_, p);
  }
  template <class Property>
    requires requires(const asio::any_io_executor& e, const Property& p) { asio::require(e, p); }
  SerialExecutor require(const Property& p) const {
    return SerialExecutor(queue_, asio::require(inner_, p));
  }
  template <class Property>
    requires requires(const asio::any_io_executor& e, const Property& p) { asio::prefer(e, p); }
  SerialExecutor prefer(const Property& p) const {
    return SerialExecutor(queue_, asio::prefer(inner_, p));
  }

  template <class F>
  void execute(F&& f) const {
    queue_->push(std::forward<F>(f));
  }

  friend bool operator==(const SerialExecutor& a, const SerialExecutor& b) noexcept {
    return a.queue_ == b.queue_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const SerialExecutor& a, const SerialExecutor& b) noexcept { return !(a == b); }

 private:
  std::shared_ptr<SerialQueue> queue_;
  asio::any_io_executor inner_;
};

// A new serial executor over the runtime's executor.
asio::any_io_executor make_serial_executor(const asio::any_io_executor& inner);

// On a thread outside the runtime's workers, around a call that may wake a task: the first idle
// serial queue it wakes is held for this thread (see above).
class SerialHelp {
 public:
  SerialHelp();
  ~SerialHelp();  // a queue still held goes to the workers
  SerialHelp(const SerialHelp&) = delete;
  SerialHelp& operator=(const SerialHelp&) = delete;

  // Stops holding and runs the held queue, if any, for up to `turn` functions.
  void run_held(std::size_t turn);

 private:
  friend class SerialQueue;
  friend void before_blocking_wait();
  bool installed_;
  SerialHelp* outer_;
  std::shared_ptr<SerialQueue> held_;
};

// For its lifetime, on a thread that keeps other threads busy between its hand-overs (a reader
// feeding a pool of its own): SerialHelps on it hold nothing, so the work its rows wake runs on
// the workers and the thread gets back to feeding the pool.
class SerialHelpDeclined {
 public:
  SerialHelpDeclined();
  ~SerialHelpDeclined();
  SerialHelpDeclined(const SerialHelpDeclined&) = delete;
  SerialHelpDeclined& operator=(const SerialHelpDeclined&) = delete;
};

// Called by a thread before it blocks: a queue it holds goes to the workers.
void before_blocking_wait();

}  // namespace velmora::runtime
