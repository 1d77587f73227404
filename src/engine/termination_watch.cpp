#include "engine/termination_watch.h"

#include <csignal>

#include <unistd.h>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/diagnostics.h"
#include "engine/active_runs.h"

namespace velmora::engine {

asio::awaitable<void> wait_ctrl_c(asio::signal_set& signals) {
  auto wait = signals.async_wait(asio::use_awaitable);
  (void)co_await std::move(wait);
}

asio::awaitable<void> watch_termination(std::string run_id) {
  auto executor = co_await asio::this_coro::executor;
  // One set for both waits, so that no interrupt finds the default action in between.
  asio::signal_set signals(executor, SIGINT, SIGTERM);
  co_await wait_ctrl_c(signals);
  diag::stderr_line(
      "termination requested: listening nodes stop, work in flight completes (send it again to exit at once)");
  if (Result<void> stopped = stop_run(run_id); !stopped) diag::stderr_line(fmt::format("stop: {}", stopped.error()));
  co_await wait_ctrl_c(signals);
  diag::stderr_line("second termination request: exiting now");
  ::_exit(interrupted_exit_code);
}

}  // namespace velmora::engine
