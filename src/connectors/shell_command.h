#pragma once
// A command line run by the command interpreter (/bin/sh -c) as a child process: standard
// output discarded, the tail of standard error kept, the exit status read. Blocking: run it on
// the blocking pool.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace velmora::connectors {

// The text as one shell word: in single quotes, each "'" written as '\''.
std::string shell_single_quote(std::string_view text);

struct ShellCommandOutcome {
  bool started = false;
  std::string start_error;  // the system's text when not started
  int exit_code = 0;        // when it exited
  int signal = 0;           // when a signal ended it
  std::string stderr_tail;  // the last bytes of standard error (at most 8 KiB)
};

// Lets another thread end the child and everything it started (its process group).
struct ShellCommandHandle {
  std::atomic<pid_t> group{0};
  void kill_group();
};

// The child gets the runner's environment without the variables that hold secrets (the
// monitor token, values registered as secrets), plus `extra_env`. SIGPIPE is back at its
// default in the child, so a pipeline in the command ends as a shell expects.
ShellCommandOutcome run_shell_command(const std::string& command,
                                      const std::vector<std::pair<std::string, std::string>>& extra_env,
                                      const std::shared_ptr<ShellCommandHandle>& handle);

}  // namespace velmora::connectors
