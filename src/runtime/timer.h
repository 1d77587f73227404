#pragma once
// Sleeping and time limits on the calling task's executor; both are cancellable.
#include <chrono>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/race.h"

namespace velmora::runtime {

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

inline asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

// Runs the body against a time limit. None when the limit passed first: the body is then
// dropped at the point where it waits (its frame unwinds, closing what it owns).
template <class T>
asio::awaitable<std::optional<T>> with_time_limit(asio::awaitable<T> body,
                                                  std::chrono::steady_clock::duration limit) {
  auto r = co_await race(std::move(body), sleep_for(limit));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<0>(r)));
}

// The same for a body without a result: true when it finished in time.
inline asio::awaitable<bool> with_time_limit(asio::awaitable<void> body,
                                             std::chrono::steady_clock::duration limit) {
  auto r = co_await race(std::move(body), sleep_for(limit));
  co_return r.index() == 0;
}

}  // namespace velmora::runtime
