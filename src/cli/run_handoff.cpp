#include "cli/run_handoff.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "base/diagnostics.h"
#include "base/process_exit.h"
#include "runtime/runtime.h"
#include "cli/run_driver.h"

namespace velmora::cli {
namespace {

// A worker per two tasks of the plan (the engine's own counted as one), at least two, up to one
// per core: the tasks of a lane hand rows to each other and mostly wait on one another, sources
// and sinks do their reading and writing on the blocking pool, and a worker more than the work
// needs only sleeps and is woken for each hand-off, moving the lane's tasks from thread to
// thread. VELMORA_WORKER_THREADS, when set, decides.
std::size_t workers_for(const cli::RunRequest& request) {
  const std::size_t most = runtime::default_worker_count();
  const char* chosen = std::getenv("VELMORA_WORKER_THREADS");
  if (chosen != nullptr && runtime::parse_worker_count(chosen)) return most;
  return std::min(most, std::max<std::size_t>(2, (request.task_count + 2) / 2));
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
  end_process_now(code);
}

}  // namespace velmora::cli
