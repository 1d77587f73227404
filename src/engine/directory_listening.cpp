/*
 * Fails a listening lane as soon as it is awaited, with an error naming the node at node_index,
 * which must be a valid index.
 */
#include "engine/directory_listening.h"

#include <fmt/format.h>

namespace velmora::engine {

asio::awaitable<Result<SessionNodeStats>> run_directory_listening(ListeningLane listening) {
  const plan::NodePlan& node = listening.lane.nodes[listening.node_index];
  co_return make_error(fmt::format("{} {}: continuous listening is not available in this build",
                                   node.node_type, node.node_id));
}

}  // namespace velmora::engine
