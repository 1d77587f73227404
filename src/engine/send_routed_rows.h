#pragma once
// The routed send of node bodies with several outputs: a buffer of (output position, row)
// pairs is cut into runs of the same position, and each run goes to its output as one batch.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/basic_port_channel.h"

namespace velmora::engine {

struct RoutedSendResult {
  std::vector<std::uint64_t> counts;  // rows delivered per position; grows as needed
  bool any_closed = false;            // some run met PortClosed (its rows are not counted)
};

// Room kept in the caller's buffer between calls.
inline constexpr std::size_t routed_buffer_room = 64;

namespace detail {

template <class T>
asio::awaitable<RoutedSendResult> send_routed_rows_into(std::vector<std::pair<std::size_t, T>>* buffer,
                                                        std::vector<typename BasicPortChannel<T>::Sender>* senders) {
  std::vector<std::pair<std::size_t, T>> pairs = std::move(*buffer);
  buffer->clear();
  RoutedSendResult result;
  std::size_t i = 0;
  while (i < pairs.size()) {
    const std::size_t position = pairs[i].first;
    std::size_t end = i;
    while (end < pairs.size() && pairs[end].first == position) ++end;
    auto& senders_ref = *senders;
    if (position < senders_ref.size() && senders_ref[position]) {
      std::vector<T> run;
      run.reserve(end - i);
      for (std::size_t k = i; k < end; ++k) run.push_back(std::move(pairs[k].second));
      auto send = senders_ref[position].send_batch(std::move(run));
      SendStatus status = co_await std::move(send);
      if (status == SendStatus::sent) {
        if (result.counts.size() <= position) result.counts.resize(position + 1, 0);
        result.counts[position] += end - i;
      } else {
        result.any_closed = true;
      }
    }
    // A position without a sender: the run's rows are dropped uncounted.
    i = end;
  }
  // Hand the allocation back so that the next call does not allocate.
  pairs.clear();
  if (pairs.capacity() < routed_buffer_room) pairs.reserve(routed_buffer_room);
  *buffer = std::move(pairs);
  co_return result;
}

}  // namespace detail

// Takes every pair out of the buffer and sends each run of equal positions as one batch to the
// sender at that position, in order; a closed output does not stop the later runs. The buffer
// and the senders must live until the send completes; the buffer is left empty with room for
// at least 64 pairs.
template <class T>
asio::awaitable<RoutedSendResult> send_routed_rows(std::vector<std::pair<std::size_t, T>>& buffer,
                                                   std::vector<typename BasicPortChannel<T>::Sender>& senders) {
  return detail::send_routed_rows_into<T>(&buffer, &senders);
}

}  // namespace velmora::engine
