#pragma once
// The whole life of the velmora-runner process: command line, trust commands, admission,
// run preparation and the hand-off to the run driver.
#include <string>
#include <vector>

namespace velmora::cli {

// The arguments after the program name -> the process exit code.
int run_command_line(const std::vector<std::string>& args);

// Runs the command line and ends the process with its code; never returns.
[[noreturn]] void cli_main(int argc, char** argv);

}  // namespace velmora::cli
