#include "cli/run_handoff.h"

#include <unistd.h>

#include <exception>
#include <optional>

#include <fmt/format.h>

#include "base/diagnostics.h"
#include "runtime/runtime.h"
#include "cli/run_driver.h"

namespace velmora::cli {

int run_on_runtime(cli::RunRequest request) {
  std::optional<runtime::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    diag::stderr_line(fmt::format("cannot start the task runtime: {}", e.what()));
    return 2;
  }
  int code = cli::block_on_main(*runtime, std::move(request));
  // Tasks of the run may still be waiting (the termination watcher always is, a listening
  // node or a blocking call may be); the process ends now instead of unwinding them.
  ::_exit(code);
}

}  // namespace velmora::cli
