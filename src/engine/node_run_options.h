#pragma once
// The run options of a node ("advanced" settings): critical flag, error routing, retries
// and the per-attempt time limit.
#include <cstdint>
#include <optional>

#include "base/json.h"

namespace velmora::engine {

struct RetrySettings {
  std::uint32_t count = 0;          // retries after the first attempt, at least 1
  std::uint64_t delay_seconds = 0;  // pause before each retry
};

struct NodeRunOptions {
  bool critical = false;
  bool excluded = false;    // excludeFromErrorLog
  bool catch_flag = false;  // onError "catch" or "retry_catch"
  std::optional<RetrySettings> retry;
  std::uint64_t time_limit_seconds = 0;  // maxRunSec; 0 = none
};

// From plan::envelope_advanced_options.
NodeRunOptions read_node_run_options(const json::Json& config, const json::Json& spec);

}  // namespace velmora::engine
