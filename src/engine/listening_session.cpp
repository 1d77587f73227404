/*
 * Runs one session on copies of the lane, run id and token, leaving the caller's ListeningLane
 * intact for the next trigger.
 */
#include "engine/listening_session.h"

namespace velmora::engine {

asio::awaitable<Result<SessionNodeStats>> run_listening_session(const ListeningLane& listening) {
  std::string run_id = listening.run_id;
  plan::LanePlan lane = listening.lane;
  TerminationToken token = listening.token;
  co_return co_await run_lane_session(std::move(run_id), std::move(lane), LaneBridgeEnds{}, std::move(token));
}

}  // namespace velmora::engine
