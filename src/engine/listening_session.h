#pragma once
// What the trigger loop of a listening lane is given: the lane it runs sessions of, and the
// running of one such session.
#include <string>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/lane_session.h"
#include "engine/termination_token.h"
#include "plan/plan.h"

namespace velmora::engine {

struct ListeningLane {
  plan::LanePlan lane;
  std::string run_id;
  TerminationToken token;
  std::size_t node_index;  // the listening node in lane.nodes
};

// One session over the whole lane, without bridge ends, on the lane's token.
asio::awaitable<Result<SessionNodeStats>> run_listening_session(const ListeningLane& listening);

}  // namespace velmora::engine
