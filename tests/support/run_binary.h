#pragma once
// Runs the velmora-runner binary as a child process, for whole-binary tests.
#include <map>
#include <string>
#include <vector>

namespace velmora::test {

struct ProcessResult {
  int exit_code = -1;  // 128 + signal when killed by a signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // set on top of a minimal environment
  std::string stdin_text;
  std::string cwd;
};

ProcessResult run_runner(const RunOptions& options);

}  // namespace velmora::test
