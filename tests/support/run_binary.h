#pragma once
// Runs the velmora-runner binary as a child process, for whole-binary tests.
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace velmora::test {

struct ProcessResult {
  int exit_code = -1;  // 128 + signal when killed by a signal
  std::string out;
  std::string err;
  long peak_rss_kb = 0;  // the child's peak resident set
};

struct RunOptions {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // set on top of a minimal environment
  std::string stdin_text;
  std::string cwd;
  // Called after each chunk the child writes, with what it has written so far; lets a test
  // signal the child at a given point of its run.
  std::function<void(pid_t pid, const ProcessResult& so_far)> on_output;
};

ProcessResult run_runner(const RunOptions& options);

}  // namespace velmora::test
