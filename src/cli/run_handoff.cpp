#include "cli/run_handoff.h"

#include "base/diagnostics.h"

namespace velmora::cli {

int run_on_runtime(RunRequest request) {
  // The run driver is not part of this build yet.
  diag::stderr_line("run driver not available");
  return 1;
}

}  // namespace velmora::cli
