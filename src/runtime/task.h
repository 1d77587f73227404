#pragma once
// Tasks: every task runs on a strand of its own, gets the next process-wide task number, and
// has its crash (an exception escaping its body) captured. The handle can be awaited, waited
// for from a plain thread, or used to abort the task. Dropping the handle detaches the task.
//
// Abort is cooperative in the coroutine sense: it is posted to the task's strand and cancels
// the wait the task is suspended in, which throws operation_aborted and unwinds the frame. A
// task that completes without suspending again after the request keeps its result.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "runtime/pending_op.h"
#include "runtime/runtime.h"
#include "runtime/task_failure.h"

namespace velmora::runtime {

struct Unit {};
template <class T>
using ValueOrUnit = std::conditional_t<std::is_void_v<T>, Unit, T>;

// How a task ended: completed with its value, crashed (panicked) or cancelled by an abort.
template <class T>
class TaskResult {
 public:
  enum class Kind { completed, panicked, cancelled };

  static TaskResult completed(std::uint64_t n, ValueOrUnit<T> v) {
    TaskResult r(Kind::completed, n);
    r.value_.emplace(std::move(v));
    return r;
  }
  static TaskResult panicked(std::uint64_t n, std::exception_ptr e) {
    TaskResult r(Kind::panicked, n);
    r.description_ = describe_panic(n, e);
    r.fault_ = std::move(e);
    return r;
  }
  static TaskResult cancelled(std::uint64_t n) {
    TaskResult r(Kind::cancelled, n);
    r.description_ = fmt::format("task {} was cancelled", n);
    return r;
  }

  Kind kind() const { return kind_; }
  bool ok() const { return kind_ == Kind::completed; }
  bool is_panic() const { return kind_ == Kind::panicked; }
  bool is_cancelled() const { return kind_ == Kind::cancelled; }
  std::uint64_t task_number() const { return number_; }
  // "task N panicked with message ..." / "task N panicked" / "task N was cancelled".
  const std::string& description() const { return description_; }
  const std::exception_ptr& fault() const { return fault_; }
  ValueOrUnit<T>& value() & { return *value_; }
  ValueOrUnit<T>&& value() && { return std::move(*value_); }

 private:
  TaskResult(Kind k, std::uint64_t n) : kind_(k), number_(n) {}
  Kind kind_;
  std::uint64_t number_;
  std::optional<ValueOrUnit<T>> value_;
  std::string description_;
  std::exception_ptr fault_;
};

namespace detail {

// What every handle of one task shares.
class TaskControl : public std::enable_shared_from_this<TaskControl> {
 public:
  TaskControl(std::uint64_t n, asio::any_io_executor strand) : number(n), strand(std::move(strand)) {}
  void request_abort() {
    abort_requested.store(true);
    asio::post(strand, [self = shared_from_this()] { self->signal.emit(asio::cancellation_type::terminal); });
  }
  const std::uint64_t number;
  const asio::any_io_executor strand;
  std::atomic<bool> abort_requested{false};
  asio::cancellation_signal signal;  // touched only on the strand
};

template <class T>
class JoinState : public ReadyWaitList<JoinState<T>> {
 public:
  using Result = TaskResult<T>;

  explicit JoinState(std::shared_ptr<TaskControl> c) : control(std::move(c)) {}

  void finish(Result r) {
    std::vector<std::shared_ptr<Waiter<std::error_code>>> woken;
    std::function<void(Result)> sink;
    {
      std::lock_guard lock(this->mutex_);
      sink = std::move(sink_);
      if (!sink) result_.emplace(std::move(r));
      done_ = true;
      woken = this->take_ready_waiters_locked();
    }
    if (sink) sink(std::move(r));
    done_cv_.notify_all();
    this->wake_ready(woken);
  }
  // Hands the result to `sink` instead of keeping it (join sets); set before the task starts.
  void set_sink(std::function<void(Result)> s) { sink_ = std::move(s); }

  bool done() const {
    std::lock_guard lock(this->mutex_);
    return done_;
  }
  bool ready_locked() const { return done_; }
  std::optional<Result> try_take() {
    std::lock_guard lock(this->mutex_);
    std::optional<Result> r;
    r.swap(result_);
    return r;
  }
  Result wait_blocking() {
    std::unique_lock lock(this->mutex_);
    done_cv_.wait(lock, [&] { return done_; });
    if (!result_) throw std::logic_error("task result already taken");
    Result r = std::move(*result_);
    result_.reset();
    return r;
  }

  const std::shared_ptr<TaskControl> control;
  std::optional<ValueOrUnit<T>> value;  // written by the body on the strand, read by finish

 private:
  std::condition_variable done_cv_;
  bool done_ = false;
  std::optional<Result> result_;
  std::function<void(Result)> sink_;
};

template <class T>
asio::awaitable<void> run_task_body(std::shared_ptr<JoinState<T>> state, asio::awaitable<T> body) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
    state->value.emplace();
  } else {
    T v = co_await std::move(body);
    state->value.emplace(std::move(v));
  }
}

template <class T>
void launch(const std::shared_ptr<JoinState<T>>& state, asio::awaitable<T> body) {
  auto control = state->control;
  asio::co_spawn(control->strand, run_task_body<T>(state, std::move(body)),
                 asio::bind_cancellation_slot(control->signal.slot(), [state](std::exception_ptr e) {
                   const auto& c = state->control;
                   if (!e && state->value) {
                     state->finish(TaskResult<T>::completed(c->number, std::move(*state->value)));
                   } else if (c->abort_requested.load() && is_cancellation(e)) {
                     state->finish(TaskResult<T>::cancelled(c->number));
                   } else {
                     state->finish(TaskResult<T>::panicked(c->number, e));
                   }
                   // The coroutine machinery may still reach the signal's slot until this
                   // handler has returned; detach it afterwards, on the strand.
                   asio::post(c->strand, [c] { c->signal.slot().clear(); });
                 }));
}

}  // namespace detail

// Aborts one task; copyable, usable from any thread.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskControl> c) : control_(std::move(c)) {}
  void abort() const {
    if (control_) control_->request_abort();
  }
  std::uint64_t task_number() const { return control_ ? control_->number : 0; }

 private:
  std::shared_ptr<detail::TaskControl> control_;
};

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> s) : state_(std::move(s)) {}

  std::uint64_t task_number() const { return state_->control->number; }
  bool is_finished() const { return state_->done(); }
  void abort() const { state_->control->request_abort(); }
  AbortHandle abort_handle() const { return AbortHandle(state_->control); }

  // Waits for the task to end and takes its result (once). Cancelling this wait leaves the
  // task running.
  asio::awaitable<TaskResult<T>> join() {
    std::shared_ptr<detail::JoinState<T>> s = state_;
    auto ready = detail::initiate_wait<void(std::error_code)>(s);
    co_await std::move(ready);
    std::optional<TaskResult<T>> r = s->try_take();
    if (!r) throw std::logic_error("task result already taken");
    co_return std::move(*r);
  }
  // The same from a thread outside the runtime.
  TaskResult<T> wait() { return state_->wait_blocking(); }

 private:
  std::shared_ptr<detail::JoinState<T>> state_;
};

// Starts the body as a new task on a strand or serial executor (runtime/serial_executor.h) that
// it shares with other tasks: they never run at once, as the tasks of one lane.
template <class T>
JoinHandle<T> spawn_on_strand(asio::any_io_executor strand, asio::awaitable<T> body) {
  auto control = std::make_shared<detail::TaskControl>(next_task_number(), std::move(strand));
  auto state = std::make_shared<detail::JoinState<T>>(std::move(control));
  detail::launch<T>(state, std::move(body));
  return JoinHandle<T>(std::move(state));
}

// Starts the body as a new task on its own strand of the executor's context.
template <class T>
JoinHandle<T> spawn_on(const asio::any_io_executor& executor, asio::awaitable<T> body) {
  return spawn_on_strand<T>(asio::make_strand(executor), std::move(body));
}

// Starts the body as a new task on the current runtime.
template <class T>
JoinHandle<T> spawn(asio::awaitable<T> body) {
  return spawn_on<T>(Runtime::current().executor(), std::move(body));
}

// Runs the body as a task and blocks the calling (non-runtime) thread until it ends; its value,
// or its exception rethrown. For the program's main thread and for tests.
template <class T>
T block_on(Runtime& rt, asio::awaitable<T> body) {
  TaskResult<T> r = spawn_on<T>(rt.executor(), std::move(body)).wait();
  if (r.is_panic()) std::rethrow_exception(r.fault());
  if (r.is_cancelled()) throw std::system_error(asio::error::operation_aborted);
  if constexpr (!std::is_void_v<T>) return std::move(r).value();
}

}  // namespace velmora::runtime
