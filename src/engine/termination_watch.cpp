/*
 * Turns two successive console interrupts into an orderly stop and then a hard exit, in one
 * coroutine that waits, stops the run, and waits again.
 */
#include "engine/termination_watch.h"

#include <fmt/format.h>

#include "base/diagnostics.h"
#include "base/process_exit.h"
#include "engine/active_runs.h"
#include "monitor/ctrl_c.h"

namespace velmora::engine {

asio::awaitable<void> watch_termination(std::string run_id) {
  co_await monitor::wait_ctrl_c();
  diag::stderr_line(
      "termination requested: listening nodes stop, work in flight completes (send it again to exit at once)");
  // A failed stop is printed and not returned, so the task still reaches the second wait.
  if (Result<void> stopped = stop_run(run_id); !stopped) diag::stderr_line(fmt::format("stop: {}", stopped.error()));
  co_await monitor::wait_ctrl_c();
  // One write, then out: no final event, no journal close, nothing awaited.
  diag::stderr_line("second termination request: exiting now");
  end_process_now(interrupted_exit_code);
}

}  // namespace velmora::engine
