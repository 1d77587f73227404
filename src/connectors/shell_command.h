#pragma once
// Command lines run by the command interpreter (/bin/sh -c) as child processes, each in a
// process group of its own so that it can be ended with everything it started. Blocking: run
// them on the blocking pool.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <asio/awaitable.hpp>

namespace velmora::connectors {

// The text as one shell word: in single quotes, each "'" written as '\''.
std::string shell_single_quote(std::string_view text);

// Lets another thread end the child and everything it started (its process group).
struct ShellCommandHandle {
  std::atomic<pid_t> group{0};
  void kill_group();
};

using EnvironmentList = std::vector<std::pair<std::string, std::string>>;

struct ShellProcessRequest {
  std::string command;
  EnvironmentList extra_env;
  std::optional<std::string> cwd;  // the runner's own when absent
  bool capture_stdout = true;      // else /dev/null
  bool inherit_stdin = true;       // else /dev/null
  // Standard error kept whole, or only its last bytes (a chatty command never grows memory).
  std::optional<std::size_t> stderr_tail;
  // Past it the group gets SIGTERM, and SIGKILL after a short grace; none: no limit.
  std::optional<std::chrono::milliseconds> timeout;
};

struct ShellProcessOutcome {
  bool started = false;
  std::string start_error;  // the system's text when not started
  bool timed_out = false;   // ended by the time limit (output then incomplete)
  int exit_code = 0;        // when it exited
  int signal = 0;           // when a signal ended it
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// The child gets the runner's environment without the variables that hold secrets (the
// monitor token, values registered as secrets), plus `extra_env`. SIGPIPE is back at its
// default in the child, so a pipeline in the command ends as a shell expects. Both streams
// are read together, so neither can fill its pipe and stall the child; the child is reaped
// before this returns.
ShellProcessOutcome run_shell_process(const ShellProcessRequest& request,
                                      const std::shared_ptr<ShellCommandHandle>& handle);

// The same on the blocking pool. A wait that ends before the command does (it is cancelled,
// or loses a race) kills the command's process group on the way out; the abandoned job still
// reaps it. The handle (made here when none is given) lets the caller end the command itself.
asio::awaitable<ShellProcessOutcome> await_shell_process(ShellProcessRequest request,
                                                         std::shared_ptr<ShellCommandHandle> handle = nullptr);

// The last 8 KiB of standard error, which is what a command's failure message shows.
inline constexpr std::size_t kShellStderrTailBytes = 8192;

}  // namespace velmora::connectors
