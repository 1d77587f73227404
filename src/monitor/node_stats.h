#pragma once
// Statistics of one finished node: what a body returns on success, what NodeCompleted
// carries, and what the run's final statistics collect per node id.
#include <cstdint>
#include <optional>
#include <string>

namespace velmora::monitor {

struct NodeStats {
  std::uint64_t rows_in = 0;
  std::uint64_t rows_out = 0;
  std::uint64_t rows_rejected = 0;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::string> error;  // absent when the node succeeded

  friend bool operator==(const NodeStats&, const NodeStats&) = default;
};

}  // namespace velmora::monitor
