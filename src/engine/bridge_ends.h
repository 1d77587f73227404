#pragma once
// The two ends of a link between lanes: rows (a 5000-row port channel), a completion signal
// from the sending node and a delivery acknowledgement from the receiving node.
#include <map>
#include <string>

#include "engine/port_channel.h"
#include "engine/runtime/oneshot.h"
#include "engine/runtime/task.h"

namespace velmora::engine {


struct BridgeOutEnd {
  PortSender rows;
  OneshotSender<Unit> completion;
  OneshotReceiver<Unit> acknowledgement;
};

struct BridgeInEnd {
  PortReceiver rows;
  OneshotReceiver<Unit> completion;
  OneshotSender<Unit> acknowledgement;
};

struct LaneBridgeEnds {
  std::map<std::string, BridgeOutEnd> outs;  // by bridge_id
  std::map<std::string, BridgeInEnd> ins;
};

}  // namespace velmora::engine
