#pragma once
// The top of one run: the monitor announcement, the log header, the start of the engine and
// the termination watcher, then the monitor pusher on the calling thread until the run's
// final event decides the exit code.
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "runtime/runtime.h"
#include "cli/run_request.h"

namespace velmora::cli {

// Runs the driver on the calling (main) thread while the run's tasks go to the runtime's
// workers; returns 0 after RunCompleted, 1 after RunFailed or when the plan cannot be read.
// The run journal is complete when it returns.
int block_on_main(runtime::Runtime& runtime, RunRequest request);

int run_artifact(runtime::Runtime& runtime, RunRequest request);

// Runs the engine as a task of its own. The engine publishes the run's final event itself;
// should its task die before that, the pusher would wait for ever, so the run fails here.
asio::awaitable<void> run_to_final_event(std::string run_id, asio::awaitable<void> engine);

// Reads the plan, opens the journal, registers the run's token, publishes RunStarted and
// spawns the engine. The only error is "Invalid plan: {}".
Result<void> start_run(runtime::Runtime& runtime, std::string_view plan_text);

}  // namespace velmora::cli
