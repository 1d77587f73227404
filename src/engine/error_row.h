#pragma once
// The row that carries a node's failure to its catch port or to the lane's error handler.
#include <cstdint>
#include <string>
#include <string_view>

#include "plan/row.h"

namespace velmora::engine {

// Eight String fields (_error_critical, _error_excluded, _error_lane_id, _error_source
// "node", _error_message, _error_node_id, _error_node_type, _error_at); readers find them by
// name, their order is not fixed.
plan::Row build_error_row(std::string_view node_id, std::string_view node_kind, std::string_view message,
                          bool critical, bool excluded, std::string_view lane_id);

}  // namespace velmora::engine
