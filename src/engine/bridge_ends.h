#pragma once
// The two ends of a link between lanes: rows (a 5000-row port channel), a completion signal
// from the sending node and a delivery acknowledgement from the receiving node.
#include <map>
#include <string>

#include "engine/port_channel.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"

namespace velmora::engine {


struct BridgeOutEnd {
  PortSender rows;
  runtime::OneshotSender<runtime::Unit> completion;
  runtime::OneshotReceiver<runtime::Unit> acknowledgement;
};

struct BridgeInEnd {
  PortReceiver rows;
  runtime::OneshotReceiver<runtime::Unit> completion;
  runtime::OneshotSender<runtime::Unit> acknowledgement;
};

struct LaneBridgeEnds {
  std::map<std::string, BridgeOutEnd> outs;  // by bridge_id
  std::map<std::string, BridgeInEnd> ins;
};

}  // namespace velmora::engine
