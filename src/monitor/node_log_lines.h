#pragma once
// The NodeLog events of one node for a run of rows, held as one piece: the texts every one of
// them carries (identifiers, label, level, target) once, and each event's row number and
// message. A node showing every row publishes its events so, rather than as one event per row
// with its own copies of the shared texts: the journal writes them as the lines the events
// would give, and the bus hands each out as its own NodeLog.
//
// The messages are held as they stand between the quotes of a JSON string (json::write_escaped),
// the form the journal writes them in: a node that builds them in that form escapes each once,
// and the journal copies it rather than escaping it again. An event made of them gets its
// message back unescaped.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/grow_buffer.h"
#include "monitor/monitor_event.h"

namespace velmora::monitor {

class NodeLogLines {
 public:
  // The texts of `shared` are those of every event; its row number and message are not used.
  explicit NodeLogLines(NodeLog shared);

  const NodeLog& shared() const { return shared_; }
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }

  // The next event: its message, escaped, is what was committed to escaped_texts() since the
  // last add.
  buffers::GrowBuffer& escaped_texts() { return texts_; }
  void add(std::uint64_t row_num) { ends_.push_back(Line{row_num, texts_.size()}); }
  // The next event with this message, escaped here.
  void add(std::uint64_t row_num, std::string_view message);

  std::uint64_t row_num(std::size_t i) const { return ends_[i].row_num; }
  // The i-th message as written between the quotes of a JSON string.
  std::string_view escaped_message(std::size_t i) const {
    const std::size_t from = i == 0 ? 0 : ends_[i - 1].end;
    return texts_.text().substr(from, ends_[i].end - from);
  }
  // Every message, escaped, back to back.
  std::string_view all_escaped_messages() const { return texts_.text(); }

  // Room for this many events with escaped messages of this many bytes in all, so that a
  // publisher that fills lines of about the same size again and again does not grow each one
  // step by step.
  void reserve(std::size_t events, std::size_t message_bytes);
  // Gives back the room beyond about twice what is used, for lines that are kept a while (the
  // bus keeps thousands of events) after they were given more room than they took.
  void fit();

  // The i-th event on its own.
  NodeLog event(std::size_t i) const;
  // fills `event` as event(i) does, reusing the room its texts already have.
  void fill(std::size_t i, NodeLog& event) const;

  // Calls fn on every text, as for_each_text does on each event: the shared texts once, then
  // each message (unescaped, and escaped again once fn has changed it).
  void for_each_text(const std::function<void(std::string&)>& fn);

 private:
  struct Line {
    std::uint64_t row_num;
    std::size_t end;  // of its escaped message in texts_
  };
  NodeLog shared_;
  buffers::GrowBuffer texts_;
  std::vector<Line> ends_;
};

}  // namespace velmora::monitor
