#pragma once
// Starting the asynchronous runtime and handing the prepared run to the run driver.
#include "cli/run_request.h"

namespace velmora::cli {

// Builds the runtime, blocks on the run driver and returns its exit code (2 when the
// runtime cannot be started).
int run_on_runtime(RunRequest request);

}  // namespace velmora::cli
