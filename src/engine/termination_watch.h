#pragma once
// The console interrupt watcher of a run. First interrupt: the run's token is cancelled
// (listening nodes stop, work in flight completes). Second: the process ends at once with
// exit code 130, without a final event, journal close or waiting for anything.
//
// Interrupts are SIGINT and SIGTERM (a service manager stops a service with SIGTERM).
#include <string>

#include <asio/awaitable.hpp>
#include <asio/signal_set.hpp>

namespace velmora::engine {

inline constexpr int interrupted_exit_code = 130;

// Waits for one interrupt on the given set.
asio::awaitable<void> wait_ctrl_c(asio::signal_set& signals);

// The watcher task of one run; it never ends by itself.
asio::awaitable<void> watch_termination(std::string run_id);

}  // namespace velmora::engine
