/*
 * Races the wait on one input against the wait on all inputs after it; the caller learns that
 * something is ready, not which.
 */
#include "engine/wait_any_ready.h"

#include <utility>

#include "runtime/race.h"

namespace velmora::engine {

asio::awaitable<void> wait_any_ready(std::vector<PortReceiver*> inputs, std::size_t from) {
  // The last input ends the recursion: three inputs give race(0, race(1, 2)).
  if (from + 1 == inputs.size()) {
    auto only = inputs[from]->wait_ready();
    co_await std::move(only);
    co_return;
  }
  auto first = inputs[from]->wait_ready();
  auto rest = wait_any_ready(inputs, from + 1);
  auto either = runtime::race(std::move(first), std::move(rest));
  (void)co_await std::move(either);
}

}  // namespace velmora::engine
