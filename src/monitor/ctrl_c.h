#pragma once
// Waiting for the operator's Ctrl-C (SIGINT). The first wait installs the handler; every wait
// completes at a new notification, and a SIGINT that arrives between two waits is kept for
// the next one, so a second Ctrl-C is never lost.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

namespace velmora::monitor {

class CtrlCWaiter {
 public:
  // Installs the SIGINT handler. When that fails, one warning goes to standard error and the
  // run goes on without Ctrl-C: wait() then never completes (it stays cancellable), instead
  // of completing at once and ending the process as if Ctrl-C had been pressed twice.
  explicit CtrlCWaiter(asio::any_io_executor executor);

  bool installed() const { return installed_; }
  asio::awaitable<void> wait();

 private:
  asio::signal_set signals_;
  asio::steady_timer never_;
  bool installed_ = false;
};

// The process-wide waiter, created by the first call on that caller's executor (the run's
// runtime, which lives until the process ends).
asio::awaitable<void> wait_ctrl_c();

}  // namespace velmora::monitor
