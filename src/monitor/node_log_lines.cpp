/*
 * Holds many NodeLog events as one shared record, a buffer of escaped messages laid end to end,
 * and a row number and end offset for each event. A message is the slice between the previous end
 * and its own, so text and ends must change together.
 */
#include "monitor/node_log_lines.h"

#include <utility>

#include "base/json.h"

namespace velmora::monitor {

NodeLogLines::NodeLogLines(NodeLog shared) : shared_(std::move(shared)) {
  shared_.row_num = 0;
  shared_.message.clear();
}

void NodeLogLines::add(std::uint64_t row_num, std::string_view message) {
  // Room for the longest escaped form is taken before writing. The commit must precede
  // add(row_num), which records the buffer's size as this message's end.
  texts_.commit(json::write_escaped(message, texts_.room(json::max_escaped_size(message.size()))));
  add(row_num);
}

void NodeLogLines::reserve(std::size_t events, std::size_t message_bytes) {
  ends_.reserve(events);
  texts_.reserve(message_bytes);
}

void NodeLogLines::fit() {
  constexpr std::size_t kSlack = 256;
  // With 1000 bytes used, a capacity of 2256 stays and 2257 shrinks.
  if (texts_.capacity() > 2 * texts_.size() + kSlack) texts_.shrink_to_fit();
  if (ends_.capacity() > 2 * ends_.size() + kSlack / sizeof(Line)) ends_.shrink_to_fit();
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
  event.message.clear();
  json::append_unescaped(escaped_message(i), event.message);
  event.target = shared_.target;
}

void NodeLogLines::for_each_text(const std::function<void(std::string&)>& fn) {
  fn(shared_.run_id);
  fn(shared_.lane_id);
  fn(shared_.node_id);
  fn(shared_.node_label);
  fn(shared_.level);
  fn(shared_.target);
  buffers::GrowBuffer texts;
  texts.reserve(texts_.size());
  std::string message;
  std::size_t from = 0;
  for (Line& line : ends_) {
    message.clear();
    json::append_unescaped(texts_.text().substr(from, line.end - from), message);
    // The old end is saved before line.end is overwritten below, since the next message is still
    // read from the old buffer.
    from = line.end;
    fn(message);
    texts.commit(json::write_escaped(message, texts.room(json::max_escaped_size(message.size()))));
    line.end = texts.size();
  }
  texts_.swap(texts);
}

}  // namespace velmora::monitor
