#pragma once
// The engine's task for one run: the memory sampler beside it, every lane at once, and
// exactly one RunCompleted or RunFailed at the end.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/termination_token.h"
#include "plan/plan.h"

namespace velmora::engine {

struct EngineRunOptions {
  // Starts the memory sampler's thread around the given body; throws std::system_error when
  // the thread cannot be created. Replaced only by tests.
  std::function<std::thread(std::function<void()>)> start_sampler_thread;
};

asio::awaitable<void> run_engine(std::string run_id, std::vector<plan::LanePlan> lanes,
                                 std::vector<plan::BridgePlan> bridges, TerminationToken token,
                                 EngineRunOptions options = {});

// The error of RunFailed: the one lane error, or "{} lanes failed — {}" with the errors
// joined by "  |  ".
std::string compose_run_failure(const std::vector<std::string>& lane_errors);

}  // namespace velmora::engine
