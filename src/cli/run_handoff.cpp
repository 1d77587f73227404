#include "cli/run_handoff.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "base/diagnostics.h"
#include "runtime/runtime.h"
#include "cli/run_driver.h"

namespace velmora::cli {
namespace {

// A worker per task of the plan and one for the engine's own, up to one per core: the tasks of
// a lane hand rows to each other, and workers beyond them only wake to find nothing to do,
// moving the lane's tasks from thread to thread. VELMORA_WORKER_THREADS, when set, decides.
std::size_t workers_for(const cli::RunRequest& request) {
  const std::size_t most = runtime::default_worker_count();
  const char* chosen = std::getenv("VELMORA_WORKER_THREADS");
  if (chosen != nullptr && runtime::parse_worker_count(chosen)) return most;
  return std::min(most, std::max<std::size_t>(2, request.task_count + 1));
}

}  // namespace

int run_on_runtime(cli::RunRequest request) {
  std::optional<runtime::Runtime> runtime;
  try {
    runtime.emplace(workers_for(request));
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
