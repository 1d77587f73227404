#pragma once
// The retry settings of the node bodies that retry inside themselves (source_db, sink_db,
// sink_ftp): advanced.onError "retry_handler" or "retry_catch" with retryCount and
// retryDelaySec given as texts.
#include <cstdint>
#include <optional>

#include "base/json.h"

namespace velmora::monitor {

struct RetryPolicy {
  std::uint32_t count = 0;  // retries after the first attempt
  std::uint64_t delay = 5;  // seconds between attempts

  friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
};

// Reads spec.config.advanced when present, else config.advanced; an "advanced" that is not an
// object gives none without looking at the other place. A retryCount that is not a text of
// an unsigned 32-bit number gives 0, a retryDelaySec that is not a text of an unsigned 64-bit
// number gives 5. Never fails.
std::optional<RetryPolicy> read_retry_policy(const json::Json& spec, const json::Json& config);

}  // namespace velmora::monitor
