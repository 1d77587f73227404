#pragma once
// "Whichever comes first" over two waits. Both run on the calling task's executor; the first
// to complete wins, with its value or its exception unchanged, and the other is cancelled and
// awaited before race returns. A wait that ignored cancellation would hold the race up, so
// every primitive of the engine honours it.
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace velmora::runtime {

namespace detail {

template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
asio::awaitable<std::optional<RaceValue<T>>> race_branch(asio::awaitable<T> a) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(a);
    co_return std::monostate{};
  } else {
    T v = co_await std::move(a);
    co_return std::optional<T>(std::move(v));
  }
}

}  // namespace detail

// Index 0 when the first wait won, 1 when the second did.
template <class T, class U>
asio::awaitable<std::variant<detail::RaceValue<T>, detail::RaceValue<U>>> race(asio::awaitable<T> a,
                                                                                asio::awaitable<U> b) {
  using Result = std::variant<detail::RaceValue<T>, detail::RaceValue<U>>;
  auto ex = co_await asio::this_coro::executor;
  // Built step by step: g++ 12 mishandles non-trivial temporaries inside co_await expressions.
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, detail::race_branch(std::move(a)), asio::experimental::deferred),
      asio::co_spawn(ex, detail::race_branch(std::move(b)), asio::experimental::deferred));
  auto both = std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, e0, r0, e1, r1] = co_await std::move(both);
  if (order[0] == 0) {
    if (e0) std::rethrow_exception(e0);
    co_return Result(std::in_place_index<0>, std::move(*r0));
  }
  if (e1) std::rethrow_exception(e1);
  co_return Result(std::in_place_index<1>, std::move(*r1));
}

}  // namespace velmora::runtime
