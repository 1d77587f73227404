#pragma once
// The console interrupt watcher of a run. First Ctrl-C: the run's token is cancelled
// (listening nodes stop, work in flight completes). Second: the process ends at once with
// exit code 130, without a final event, journal close or waiting for anything.
#include <string>

#include <asio/awaitable.hpp>

namespace velmora::engine {

inline constexpr int interrupted_exit_code = 130;

// The watcher task of one run; it never ends by itself.
asio::awaitable<void> watch_termination(std::string run_id);

}  // namespace velmora::engine
