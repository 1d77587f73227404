/*
 * Joins run id and node id with "::", so "r1" and "n2" give "r1::n2".
 */
#include "engine/keyed_registry.h"

#include <fmt/format.h>

namespace velmora::engine {

std::string format_node_key(std::string_view run_id, std::string_view node_id) {
  return fmt::format("{}::{}", run_id, node_id);
}

}  // namespace velmora::engine
