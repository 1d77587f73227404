#pragma once
// The log node: a pass-through probe. Rows leave unchanged and in order; the rows its
// sampling rule picks are shown in a NodeLog, through a {field} template or as a compact
// JSON object.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_dispatch.h"
#include "nodes/log/log_settings.h"
#include "plan/row.h"

namespace velmora::nodes::log {

// A message template cut once into literal text and {word} placeholders ("word" in the
// Unicode sense); a "{" that opens no placeholder stays literal.
class LogTemplate {
 public:
  explicit LogTemplate(std::string_view text);
  // The template with each placeholder replaced by the text of the row's field of that
  // name, or by nothing when the row has no such field.
  void render(const plan::Row& row, std::string& out) const;

 private:
  struct Segment {
    bool placeholder;
    std::string text;  // literal text, or the field name
  };
  std::vector<Segment> segments_;
};

// The row's fields sorted by name (stable), as one compact JSON object.
void append_sorted_row_json(const plan::Row& row, std::string& out);

// Keeps the first max_chars characters (Unicode scalar values) and appends "…" when the
// text is longer; max_chars 0 keeps everything.
void cut_to_chars(std::string& text, std::uint64_t max_chars);

asio::awaitable<Result<monitor::NodeStats>> run_log(engine::NodeContext ctx, engine::NodePorts ports);

// The definition record of the kind in the kinds list.
engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::log
