#include "nodes/log/log_node.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <numeric>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/counting_decimal.h"
#include "base/regex.h"
#include "base/text.h"
#include "engine/node_kit.h"
#include "base/json_buffer.h"
#include "base/json_scan.h"
#include "monitor/event_bus.h"
#include "monitor/node_log_lines.h"

namespace velmora::nodes::log {

using namespace engine;
namespace {

constexpr std::uint64_t kProgressEveryRows = 1000;
constexpr auto kProgressInterval = std::chrono::milliseconds(500);
// The most messages held back before they are published: a few journal writes' worth.
constexpr std::size_t kMostShown = 4096;

// A small linear congruential generator: enough to pick a share of rows, and cheap per row.
struct SampleGenerator {
  std::uint64_t state;
  std::uint64_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  }
};

bool row_is_sampled(const LogSettings& s, std::uint64_t row_num, SampleGenerator& generator) {
  const std::uint64_t index = row_num - 1;
  switch (s.sample_mode) {
    case LogSampleMode::first_n:
      return index < s.sample_n;
    case LogSampleMode::every_n:
      return index % s.sample_n == 0;
    case LogSampleMode::random:
      return generator.next() % 100 < s.sample_pct;
    case LogSampleMode::all:
      break;
  }
  return true;
}

}  // namespace

LogTemplate::LogTemplate(std::string_view text) {
  static const regex::Regex placeholder = regex::compile(regex::translate_pattern(R"(\{(\w+)\})"));
  std::size_t pos = 0;
  re2::StringPiece groups[2];
  while (pos <= text.size() &&
         placeholder->Match(text, pos, text.size(), re2::RE2::UNANCHORED, groups, 2)) {
    std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
    if (start > pos) segments_.push_back({false, std::string(text.substr(pos, start - pos))});
    segments_.push_back({true, std::string(groups[1].data(), groups[1].size())});
    pos = start + groups[0].size();
  }
  if (pos < text.size()) segments_.push_back({false, std::string(text.substr(pos))});
}

void LogTemplate::render(const plan::Row& row, std::string& out) const {
  for (const Segment& segment : segments_) {
    if (!segment.placeholder) {
      out += segment.text;
    } else if (const plan::Value* v = plan::get_row_field(row, segment.text)) {
      plan::append_value_text(*v, out);
    }
  }
}

namespace {

// A row's fields in the order of their names, each with the text that comes before its value
// in the row's JSON object (separator, quoted name, colon). The rows of one schema share it,
// so a node logging every row works it out once per schema, not once per row.
class SortedRowJson {
 public:
  // `opening`: what append_message writes before the object.
  explicit SortedRowJson(std::string opening = {}) : opening_(std::move(opening)) {}

  void append(const plan::Row& row, json::TextBuffer& out) {
    if (schema_ != row.schema || !schema_) lay_out(row);
    out.put('{');
    for (std::size_t i = 0; i < order_.size(); ++i) {
      out.put(heads_[i]);
      plan::append_value_json(row.values[order_[i]], out);
    }
    out.put('}');
  }

  // The opening then the row's object, as append writes them, escaped as between the quotes
  // of a JSON string (json::write_escaped) and appended to out in one go: the most it can take
  // is known from the values, so out is asked for that room once and every part written to its
  // place, the text between two values (a name, the opening) copied as one piece, already
  // escaped. False, with nothing committed to out, when a value's text has no bound known
  // before it is written (numbers other than Ints, documents), when a text value holds a byte
  // to escape (its text would be escaped twice), or when the object is longer than `max_chars`
  // bytes (0: no limit), so that it may have to be cut: append writes those.
  bool append_escaped_message(const plan::Row& row, std::uint64_t max_chars, buffers::GrowBuffer& out) {
    if (schema_ != row.schema || !schema_) lay_out(row);
    std::size_t most = padded_.size() + kBlock;  // the pieces, with their room to spare
    for (const std::size_t i : order_) {
      const plan::Value& v = row.values[i];
      switch (v.kind()) {
        case plan::ValueKind::Null:
        case plan::ValueKind::Bool:
          most += 5;
          break;
        case plan::ValueKind::Int:
          most += 20;
          break;
        case plan::ValueKind::String:
        case plan::ValueKind::Date:
        case plan::ValueKind::DateTime:
          most += json::max_escaped_size(v.text_payload()->size()) + 4;
          break;
        default:
          return false;
      }
    }
    char* to = put_piece(0, out.room(most));
    std::size_t object_size = object_pieces_size_;  // unescaped
    for (std::size_t k = 0; k < order_.size(); ++k) {
      const plan::Value& v = row.values[order_[k]];
      char* const value = to;
      switch (v.kind()) {
        case plan::ValueKind::Null:
          std::memcpy(to, "null", 4);
          to += 4;
          break;
        case plan::ValueKind::Bool:
          to = v.as_bool() ? std::copy_n("true", 4, to) : std::copy_n("false", 5, to);
          break;
        case plan::ValueKind::Int:
          to = int_texts_[k].put(v.as_int(), to);
          break;
        default: {
          const std::string& text = *v.text_payload();
          const std::size_t n = text.size();
          to[0] = '\\';
          to[1] = '"';
          to += 2;
          if (n >= 8 && n <= 16 &&
              (json::string_escape_flags(text.data()) | json::string_escape_flags(text.data() + n - 8)) == 0) {
            // A short plain text (a label, a code), copied as two words that may overlap.
            std::memcpy(to, text.data(), 8);
            std::memcpy(to + n - 8, text.data() + n - 8, 8);
            to += n;
          } else {
            to = json::write_escaped(text, to);
            if (static_cast<std::size_t>(to - value) != n + 2) return false;
          }
          to[0] = '\\';
          to[1] = '"';
          to += 2;
          object_size -= 2;  // the quotes stand unescaped for one byte each
          break;
        }
      }
      object_size += static_cast<std::size_t>(to - value);
      to = put_piece(k + 1, to);
    }
    if (max_chars != 0 && object_size > max_chars) return false;
    out.commit(to);
    return true;
  }

 private:
  void lay_out(const plan::Row& row) {
    const std::vector<std::string>& names = row.names();
    order_.resize(names.size());
    std::iota(order_.begin(), order_.end(), std::size_t{0});
    std::stable_sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
    heads_.assign(order_.size(), std::string());
    int_texts_.assign(order_.size(), numbers::CountingDecimal());
    for (std::size_t i = 0; i < order_.size(); ++i) {
      if (i > 0) heads_[i] += ',';
      json::write_string(names[order_[i]], heads_[i]);
      heads_[i] += ':';
    }
    // The text before the first value, between two values, after the last one.
    std::vector<std::string> texts(order_.size() + 1);
    texts.front() = opening_ + '{';
    for (std::size_t i = 0; i < order_.size(); ++i) texts[i] += heads_[i];
    texts.back() += '}';
    pieces_.clear();
    padded_.clear();
    object_pieces_size_ = 0;
    std::string escaped;
    for (const std::string& text : texts) {
      object_pieces_size_ += text.size();
      escaped.clear();
      json::write_escaped(text, escaped);
      pieces_.push_back(Piece{padded_.size(), escaped.size()});
      padded_ += escaped;
      padded_.append(kBlock - escaped.size() % kBlock, '\0');
    }
    object_pieces_size_ -= opening_.size();
    schema_ = row.schema;  // held, so that its address cannot come back as another schema
  }

  // Copies the piece a block at a time, the last block's bytes past its end written too: the
  // room append_escaped_message takes has a block to spare for each piece, and what follows
  // writes over them.
  char* put_piece(std::size_t i, char* to) const {
    const Piece& piece = pieces_[i];
    const char* from = padded_.data() + piece.at;
    for (std::size_t done = 0; done < piece.size; done += kBlock) std::memcpy(to + done, from + done, kBlock);
    return to + piece.size;
  }

  static constexpr std::size_t kBlock = 16;
  struct Piece {
    std::size_t at;  // in padded_
    std::size_t size;
  };

  std::string opening_;
  plan::RowSchemaPtr schema_;
  std::vector<std::size_t> order_;
  std::vector<std::string> heads_;
  // Per field, the text of its last Int: a field that counts up from row to row (an id, a row
  // number) costs a digit or two, not a number written anew.
  std::vector<numbers::CountingDecimal> int_texts_;
  std::vector<Piece> pieces_;
  std::string padded_;  // the pieces escaped, each followed by zeros to a whole number of blocks
  std::size_t object_pieces_size_ = 0;  // the pieces unescaped, the opening left out
};

// Cuts what follows `from` to `max_chars` characters, as cut_to_chars does to a whole text.
void cut_tail_to_chars(std::string& text, std::size_t from, std::uint64_t max_chars) {
  // A text has no more characters than bytes: one short enough in bytes needs no counting.
  if (max_chars == 0 || text.size() - from <= max_chars) return;
  std::size_t pos = from;
  std::uint64_t chars = 0;
  while (pos < text.size() && chars < max_chars) {
    pos += std::max<std::size_t>(text::utf8_sequence_length(text, pos), 1);
    ++chars;
  }
  if (pos >= text.size()) return;
  text.resize(pos);
  text += "\u2026";
}

}  // namespace

void append_sorted_row_json(const plan::Row& row, std::string& out) {
  json::TextBuffer buffer(out);
  SortedRowJson().append(row, buffer);
}

void cut_to_chars(std::string& text, std::uint64_t max_chars) { cut_tail_to_chars(text, 0, max_chars); }

asio::awaitable<Result<monitor::NodeStats>> run_log(NodeContext ctx, NodePorts ports) {
  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return make_error(fmt::format("log {}: {}", ctx.node_id(), spec.error()));
  const LogSettings settings = read_log_settings(*spec, ctx.label());
  plan::report_unused_props(*spec, "log", ctx.node_id());

  const std::optional<LogTemplate> message_template =
      settings.message_template.empty() ? std::nullopt : std::optional<LogTemplate>(settings.message_template);
  const auto start = NodeClock::now();
  auto last_progress = start;
  const auto since_start = std::chrono::duration_cast<std::chrono::nanoseconds>(NodeClock::now() - start);
  SampleGenerator generator{static_cast<std::uint64_t>(since_start.count()) ^ 0x9E3779B97F4A7C15ull};

  monitor::NodeStats stats;
  RowBatchReader input(*ports.main_input);
  std::optional<RowBatchWriter> output;
  if (ports.main_output) {
    output.emplace(*ports.main_output);
    input.flush_before_waiting(*output);
  }
  SortedRowJson row_json(settings.prefix + ' ');
  // The messages of the rows in hand, published together: one by one, each would wake the
  // journal's writer for its one line. They go out before the node waits or sends rows on,
  // and before a progress that is not throttled, so that every event still follows those of
  // the rows before it. While more rows are queued they are kept across batches, up to
  // kMostShown, so a node that keeps busy wakes the writer once for thousands of rows. A body
  // left by an exception still publishes the messages of the rows it took.
  const monitor::NodeLog shared{ctx.source.run_id, ctx.source.lane_id, ctx.source.node_id, settings.display_name,
                                settings.level,      0,                  {},                  settings.target};
  struct ShownLines {
    const monitor::NodeLog& shared;
    std::shared_ptr<monitor::NodeLogLines> lines = std::make_shared<monitor::NodeLogLines>(shared);
    void publish() {
      if (lines->empty()) return;
      // The next lines are likely about as many as these, with messages about as long.
      auto next = std::make_shared<monitor::NodeLogLines>(shared);
      const std::size_t bytes = lines->all_escaped_messages().size();
      next->reserve(lines->size() + lines->size() / 8, bytes + bytes / 8);
      lines->fit();
      monitor::publish_log_lines(std::exchange(lines, std::move(next)));
    }
    ~ShownLines() {
      if (!lines->empty()) monitor::publish_log_lines(std::move(lines));
    }
  } shown{shared};
  std::string message;  // of a row whose message is not written escaped straight away
  bool reading = true;
  while (reading && co_await input.next()) {
    // The rows in hand came at once: the clock is read once for them, and again after a wait.
    auto now = NodeClock::now();
    for (plan::Row& row : input.rows()) {
      const std::uint64_t row_num = ++stats.rows_in;
      if (settings.enabled && row_is_sampled(settings, row_num, generator)) {
        // "{prefix} {body}", the body cut to the longest a message shows; written escaped
        // straight into the lines when it can be, else made whole, cut and escaped.
        const std::uint64_t shown_num = settings.show_row_num ? row_num : 0;
        if (message_template ||
            !row_json.append_escaped_message(row, settings.max_chars, shown.lines->escaped_texts())) {
          message.clear();
          {
            json::TextBuffer text(message);
            text.put(settings.prefix);
            text.put(' ');
            if (message_template) {
              message_template->render(row, text.flushed());
            } else {
              row_json.append(row, text);
            }
          }
          cut_tail_to_chars(message, settings.prefix.size() + 1, settings.max_chars);
          shown.lines->add(shown_num, message);
        } else {
          shown.lines->add(shown_num);
        }
        if (shown.lines->size() >= kMostShown) shown.publish();
      }
      if (output) {
        // A row counts as passed on when handed to the open port, as if queued there.
        if (!output->push(std::move(row))) {
          reading = false;
          break;
        }
        ++stats.rows_out;
        if (output->full()) {
          shown.publish();
          (void)co_await output->flush();
          now = NodeClock::now();
        }
      }
      if (stats.rows_in % kProgressEveryRows == 0 || now - last_progress >= kProgressInterval) {
        const std::uint64_t now_ms = monitor::progress_clock_ms();
        if (monitor::node_progress_due(ctx.source, now_ms)) {
          shown.publish();
          monitor::emit_node_progress_at(ctx.source, now_ms, stats.rows_in, stats.rows_out, 0,
                                         rows_per_second(stats.rows_in, start));
        }
        last_progress = now;
      }
    }
    // Only this node takes from its input, so rows queued now are still there when it asks for
    // the next batch: it neither waits nor sends rows on before then.
    if (!reading || input.port().queued() == 0) shown.publish();
  }
  shown.publish();
  if (output) co_await output->flush();
  stats.elapsed_ms = elapsed_ms_since(start);
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

NodeKindDefinition kind_definition() {
  return {.kind = "log", .shape = PortShape::log, .body = run_log};
}

}  // namespace velmora::nodes::log
