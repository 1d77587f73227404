#include "monitor/node_log_lines.h"

#include <utility>

namespace velmora::monitor {

NodeLogLines::NodeLogLines(NodeLog shared) : shared_(std::move(shared)) {
  shared_.row_num = 0;
  shared_.message.clear();
}

NodeLog NodeLogLines::event(std::size_t i) const {
  NodeLog e;
  fill(i, e);
  return e;
}

void NodeLogLines::fill(std::size_t i, NodeLog& event) const {
  event.run_id = shared_.run_id;
  event.lane_id = shared_.lane_id;
  event.node_id = shared_.node_id;
  event.node_label = shared_.node_label;
  event.level = shared_.level;
  event.row_num = row_num(i);
  event.message = message(i);
  event.target = shared_.target;
}

void NodeLogLines::for_each_text(const std::function<void(std::string&)>& fn) {
  fn(shared_.run_id);
  fn(shared_.lane_id);
  fn(shared_.node_id);
  fn(shared_.node_label);
  fn(shared_.level);
  fn(shared_.target);
  std::string texts;
  texts.reserve(texts_.size());
  std::string message;
  std::size_t from = 0;
  for (Line& line : ends_) {
    message.assign(texts_, from, line.end - from);
    from = line.end;
    fn(message);
    texts += message;
    line.end = texts.size();
  }
  texts_ = std::move(texts);
}

}  // namespace velmora::monitor
