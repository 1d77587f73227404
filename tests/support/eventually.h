#pragma once
// Waiting in tests on a state, never for a fixed time: a condition is polled until it holds or
// a deadline passes, and a task runs to its end or the test process fails at the deadline. A
// loaded machine only makes the waits longer; a fault fails the test at its deadline instead
// of hanging it until the test runner's time-out.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>

#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace velmora::test {

inline constexpr std::chrono::seconds kStateDeadline{20};

// True as soon as the condition holds; false when it still does not at the deadline.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds deadline = kStateDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The same inside a task, without holding a worker thread while it waits.
template <class Condition>
asio::awaitable<bool> eventually_async(Condition condition, std::chrono::milliseconds deadline = kStateDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) co_return condition();
    co_await runtime::sleep_for(std::chrono::milliseconds(1));
  }
  co_return true;
}

// Ends the test process: a task that never ends cannot be abandoned safely.
[[noreturn]] inline void fail_hung_test(std::chrono::seconds limit) {
  std::fprintf(stderr, "test hung: still running after %lld s\n", static_cast<long long>(limit.count()));
  std::fflush(stderr);
  std::_Exit(2);
}

// Runs the body as a task of the runtime to its end, like runtime::block_on, but ends the test
// process when it is still running after the limit.
template <class T>
T run_bounded(runtime::Runtime& rt, asio::awaitable<T> body, std::chrono::seconds limit = std::chrono::seconds(30)) {
  runtime::JoinHandle<T> handle = runtime::spawn_on<T>(rt.executor(), std::move(body));
  if (!eventually([&] { return handle.is_finished(); }, limit)) fail_hung_test(limit);
  runtime::TaskResult<T> r = handle.wait();
  if (r.is_panic()) std::rethrow_exception(r.fault());
  if (r.is_cancelled()) throw std::system_error(asio::error::operation_aborted);
  if constexpr (!std::is_void_v<T>) return std::move(r).value();
}

}  // namespace velmora::test
