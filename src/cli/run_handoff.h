#pragma once
// Starting the asynchronous runtime and handing the prepared run to the run driver.
#include "cli/run_request.h"

namespace velmora::cli {

// Builds the runtime, blocks on the run driver and ends the process with its exit code; returns
// only when the runtime cannot be started, with 2.
int run_on_runtime(cli::RunRequest request);

}  // namespace velmora::cli
