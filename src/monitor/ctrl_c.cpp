/*
 * Turns SIGINT into the completion of a coroutine; when the signal cannot be registered, the wait
 * goes to a timer that never expires instead.
 */
#include "monitor/ctrl_c.h"

#include <csignal>
#include <mutex>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/diagnostics.h"

namespace velmora::monitor {

CtrlCWaiter::CtrlCWaiter(asio::any_io_executor executor)
    : signals_(executor), never_(executor, asio::steady_timer::time_point::max()) {
  asio::error_code ec;
  signals_.add(SIGINT, ec);
  installed_ = !ec;
  if (ec) {
    diag::stderr_line(fmt::format(
        "cannot install the Ctrl-C handler: {}; the run goes on without it", ec.message()));
  }
}

asio::awaitable<void> CtrlCWaiter::wait() {
  if (installed_) {
    co_await signals_.async_wait(asio::use_awaitable);
  } else {
    co_await never_.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> wait_ctrl_c() {
  static std::once_flag created;
  static CtrlCWaiter* waiter = nullptr;  // leaked: the process ends without tearing it down
  auto executor = co_await asio::this_coro::executor;
  // Concurrent first callers get one waiter between them, and a later caller uses the signal set
  // already bound to the first caller's executor.
  std::call_once(created, [&] { waiter = new CtrlCWaiter(executor); });
  co_await waiter->wait();
}

}  // namespace velmora::monitor
