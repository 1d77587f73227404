#pragma once
// The bodies of the node kinds that are built, one entry per kind. The dispatch installs
// them when its table is first used, so no body depends on static initialisation order.
#include <span>
#include <string_view>

#include "engine/node_dispatch.h"

namespace velmora::engine {

struct BuiltinBody {
  std::string_view kind;
  NodeBody body;
};

std::span<const BuiltinBody> builtin_node_bodies();

}  // namespace velmora::engine
