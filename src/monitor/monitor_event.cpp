/*
 * Turns monitor events into JSON, as a document or directly as text, and lets a caller rewrite the
 * strings inside them. Each event type has one members overload that feeds a sink, and std::visit
 * picks the overload for the alternative held. The stamped forms wrap that output in an envelope
 * with a number in front. StampedEventWriter speeds up runs of NodeLog events: it keeps the text
 * around the row number and message, reuses it while the other fields stay equal, and otherwise
 * goes back to the general path.
 */
#include "monitor/monitor_event.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <type_traits>

#include "base/counting_decimal.h"
#include "base/json_buffer.h"
#include "monitor/node_log_lines.h"

namespace velmora::monitor {
namespace {

using json::Json;

// The member lists below are written once, against a sink: DocumentSink builds the JSON
// document (for the monitor's RunStarted, which gets members added), TextSink writes the
// compact text straight from the typed event (journal and monitor lines), so both give the
// same members in the same order with the same number forms.

class DocumentSink {
 public:
  // Starts from an empty object rather than null, so a sink that receives no members, such as one
  // for an empty map, still yields {}.
  explicit DocumentSink(Json& object) : object_(object) { object_ = Json::object(); }

  void text(std::string_view key, std::string_view v) { object_[std::string(key)] = std::string(v); }
  void opt_text(std::string_view key, const std::optional<std::string>& v) {
    object_[std::string(key)] = v ? Json(*v) : Json(nullptr);
  }
  void uint(std::string_view key, std::uint64_t v) { object_[std::string(key)] = v; }
  // NaN and the infinities have no JSON form, so they become null, as they do in TextSink.
  void real(std::string_view key, double v) { object_[std::string(key)] = std::isfinite(v) ? Json(v) : Json(nullptr); }
  void boolean(std::string_view key, bool v) { object_[std::string(key)] = v; }
  void values(std::string_view key, const std::vector<Json>& items) {
    Json array = Json::array();
    for (const auto& item : items) array.push_back(item);
    object_[std::string(key)] = std::move(array);
  }
  template <class Fill>
  void object(std::string_view key, Fill fill) {
    // The inner object is filled completely before it is moved into its parent; the nested sink
    // refers to inner and must not be used after the move.
    Json inner;
    DocumentSink sink(inner);
    fill(sink);
    object_[std::string(key)] = std::move(inner);
  }
  template <class Items, class Fill>
  void objects(std::string_view key, const Items& items, Fill fill) {
    Json array = Json::array();
    for (const auto& item : items) {
      Json inner;
      DocumentSink sink(inner);
      fill(sink, item);
      array.push_back(std::move(inner));
    }
    object_[std::string(key)] = std::move(array);
  }
  // A map as an object whose member names are its keys.
  template <class Map, class Fill>
  void keyed(std::string_view key, const Map& map, Fill fill) {
    Json inner;
    DocumentSink sink(inner);
    for (const auto& [name, value] : map) fill(sink, name, value);
    object_[std::string(key)] = std::move(inner);
  }
  // Members whose names are not fixed (map keys).
  template <class Fill>
  void named_object(const std::string& name, Fill fill) {
    Json inner;
    DocumentSink sink(inner);
    fill(sink);
    object_[name] = std::move(inner);
  }
  void named_uint(const std::string& name, std::uint64_t v) { object_[name] = v; }

 private:
  Json& object_;
};

// The lifetime of a sink is the extent of one JSON object: the constructor writes '{' and the
// destructor '}'. A nested sink must therefore be destroyed before its parent writes again, and a
// copy would write a second '}'.
class TextSink {
 public:
  explicit TextSink(json::TextBuffer& out) : out_(out) { out_.put('{'); }
  ~TextSink() { out_.put('}'); }
  TextSink(const TextSink&) = delete;
  TextSink& operator=(const TextSink&) = delete;

  [[gnu::always_inline]] void text(std::string_view key, std::string_view v) { member(key).put_string(v); }
  void opt_text(std::string_view key, const std::optional<std::string>& v) {
    if (v) {
      member(key).put_string(*v);
    } else {
      member(key).put("null");
    }
  }
  [[gnu::always_inline]] void uint(std::string_view key, std::uint64_t v) { member(key).put_integer(v); }
  void real(std::string_view key, double v) { json::write_double(v, member(key).flushed()); }  // null when not finite
  void boolean(std::string_view key, bool v) { member(key).put(v ? "true" : "false"); }
  void values(std::string_view key, const std::vector<Json>& items) {
    json::TextBuffer& out = member(key);
    out.put('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out.put(',');
      json::write_compact(items[i], out.flushed());
    }
    out.put(']');
  }
  template <class Fill>
  void object(std::string_view key, Fill fill) {
    // Writes the separator, the name and the colon; the nested sink then adds the braces. Each
    // sink has its own first_, so the inner object starts without a comma while the outer one
    // remembers that it needs one.
    member(key);
    TextSink sink(out_);
    fill(sink);
  }
  template <class Items, class Fill>
  void objects(std::string_view key, const Items& items, Fill fill) {
    json::TextBuffer& out = member(key);
    out.put('[');
    bool first = true;
    for (const auto& item : items) {
      // A sink places commas only between its own members, so those between array elements are
      // written here, before the next sink opens its brace.
      if (!first) out.put(',');
      first = false;
      TextSink sink(out);
      fill(sink, item);
    }
    out.put(']');
  }
  template <class Map, class Fill>
  void keyed(std::string_view key, const Map& map, Fill fill) {
    member(key);
    TextSink sink(out_);
    for (const auto& [name, value] : map) fill(sink, name, value);
  }
  template <class Fill>
  void named_object(const std::string& name, Fill fill) {
    named_member(name);
    TextSink sink(out_);
    fill(sink);
  }
  void named_uint(const std::string& name, std::uint64_t v) { named_member(name).put_integer(v); }

 private:
  // Fixed member names are plain ASCII words that need no escaping.
  [[gnu::always_inline]] json::TextBuffer& member(std::string_view key) {
    if (!first_) out_.put(',');
    first_ = false;
    out_.put('"');
    out_.put(key);
    out_.put("\":");
    return out_;
  }
  // These names come from data, such as node ids and ports, so put_string quotes and escapes them,
  // unlike the fixed names in member.
  json::TextBuffer& named_member(const std::string& name) {
    if (!first_) out_.put(',');
    first_ = false;
    out_.put_string(name);
    out_.put(':');
    return out_;
  }

  json::TextBuffer& out_;
  bool first_ = true;
};

// The members overloads define the output format: the order of the calls is the order of the
// members, and a change here reaches both the document and the text form.
template <class Sink>
void members(Sink& s, const NodeStats& e) {
  s.uint("rows_in", e.rows_in);
  s.uint("rows_out", e.rows_out);
  s.uint("rows_rejected", e.rows_rejected);
  s.uint("elapsed_ms", e.elapsed_ms);
  s.opt_text("error", e.error);
}

template <class Sink>
void members(Sink& s, const RunStats& e) {
  s.text("run_id", e.run_id);
  // The map is ordered by key, so nodes appear in the byte order of their ids, not in the order in
  // which they ran. The lambda takes auto& because the nested sink has the type of whichever sink
  // is in use.
  s.keyed("node_stats", e.node_stats, [](auto& inner, const std::string& node_id, const NodeStats& node) {
    inner.named_object(node_id, [&](auto& stats) { members(stats, node); });
  });
  s.uint("total_ms", e.total_ms);
  s.uint("lanes_ok", e.lanes_ok);
  s.uint("lanes_failed", e.lanes_failed);
}

template <class Sink>
void members(Sink& s, const ProcessMemory& p) {
  s.uint("pid", p.pid);
  s.text("name", p.name);
  s.text("role", process_role_name(p.role));
  s.uint("rss", p.rss);
  s.uint("pss", p.pss);
  // The member is written as "private", a C++ keyword that the field itself cannot be named.
  s.uint("private", p.private_bytes);
  s.uint("shared", p.shared);
}

template <class Sink>
void members(Sink& s, const MemoryDetail& d) {
  s.objects("processes", d.processes, [](auto& inner, const ProcessMemory& p) { members(inner, p); });
  s.uint("total_rss", d.total_rss);
  s.uint("total_pss", d.total_pss);
  s.uint("main_rss", d.main_rss);
  s.uint("webkit_rss", d.webkit_rss);
  s.uint("total_private", d.total_private);
  s.uint("total_shared", d.total_shared);
  s.uint("total_ram", d.total_ram);
  s.uint("used_ram", d.used_ram);
  s.uint("timestamp", d.timestamp);
  s.boolean("pss_available", d.pss_available);
}

// The three identifiers that open every node kind's payload.
template <class Sink, class E>
void node_ids(Sink& s, const E& e) {
  s.text("run_id", e.run_id);
  s.text("lane_id", e.lane_id);
  s.text("node_id", e.node_id);
}

// The three identifiers that open every connection kind's payload.
template <class Sink, class E>
void connection_ids(Sink& s, const E& e) {
  s.text("run_id", e.run_id);
  s.text("node_id", e.node_id);
  s.text("resource_id", e.resource_id);
}

template <class Sink>
void members(Sink& s, const RunStarted& e) {
  s.text("run_id", e.run_id);
  s.uint("lane_count", e.lane_count);
  s.uint("started_at", e.started_at);
}
template <class Sink>
void members(Sink& s, const RunCompleted& e) {
  s.text("run_id", e.run_id);
  s.object("stats", [&](auto& inner) { members(inner, e.stats); });
  s.uint("elapsed_ms", e.elapsed_ms);
}
template <class Sink>
void members(Sink& s, const RunFailed& e) {
  s.text("run_id", e.run_id);
  s.text("error", e.error);
  s.uint("elapsed_ms", e.elapsed_ms);
}
template <class Sink>
void members(Sink& s, const NodeStarted& e) {
  node_ids(s, e);
  s.text("label", e.label);
}
template <class Sink>
void members(Sink& s, const NodeProgress& e) {
  node_ids(s, e);
  s.uint("rows_in", e.rows_in);
  s.uint("rows_out", e.rows_out);
  s.uint("rows_rejected", e.rows_rejected);
  // The one floating-point member among the events: a rate that is not finite is written as null,
  // so a reader has to accept null here.
  s.real("throughput_rps", e.throughput_rps);
}
template <class Sink>
void members(Sink& s, const NodeCompleted& e) {
  node_ids(s, e);
  s.object("stats", [&](auto& inner) { members(inner, e.stats); });
}
template <class Sink>
void members(Sink& s, const NodeLog& e) {
  node_ids(s, e);
  s.text("node_label", e.node_label);
  s.text("level", e.level);
  s.uint("row_num", e.row_num);
  s.text("message", e.message);
  s.text("target", e.target);
}
template <class Sink>
void members(Sink& s, const NodeRuleStats& e) {
  node_ids(s, e);
  s.objects("rules", e.rules, [](auto& inner, const RuleStat& r) {
    inner.text("rule", r.rule);
    inner.text("action", r.action);
    inner.uint("violations", r.violations);
  });
}
template <class Sink>
void members(Sink& s, const NodeOutputStats& e) {
  node_ids(s, e);
  s.keyed("counts", e.counts,
          [](auto& inner, const std::string& port, std::uint64_t n) { inner.named_uint(port, n); });
}
template <class Sink>
void members(Sink& s, const NodeFailed& e) {
  node_ids(s, e);
  s.text("error", e.error);
}
template <class Sink>
void members(Sink& s, const NodeInterrupted& e) {
  node_ids(s, e);
  s.text("reason", e.reason);
}
template <class Sink>
void members(Sink& s, const LaneSessionStarted& e) {
  node_ids(s, e);
  s.uint("session", e.session);
  s.uint("group_size", e.group_size);
}
template <class Sink>
void members(Sink& s, const EdgeFlow& e) {
  s.text("run_id", e.run_id);
  s.text("edge_id", e.edge_id);
  s.uint("delta", e.delta);
}
template <class Sink>
void members(Sink& s, const RowSample& e) {
  s.text("run_id", e.run_id);
  s.text("node_id", e.node_id);
  s.text("edge_id", e.edge_id);
  // Rows are JSON values of any shape and are passed on as they are, without a members overload.
  s.values("rows", e.rows);
}
template <class Sink>
void members(Sink& s, const BridgeStarted& e) {
  s.text("run_id", e.run_id);
  s.text("bridge_id", e.bridge_id);
  s.text("from_lane", e.from_lane);
  s.text("to_lane", e.to_lane);
}
template <class Sink>
void members(Sink& s, const BridgeCompleted& e) {
  s.text("run_id", e.run_id);
  s.text("bridge_id", e.bridge_id);
  s.uint("rows_transfer", e.rows_transfer);
}
template <class Sink>
void members(Sink& s, const MemorySample& e) {
  s.opt_text("run_id", e.run_id);
  s.uint("rss", e.rss);
  s.uint("timestamp", e.timestamp);
  // Without a detail the member is left out altogether, whereas a missing run_id is written as
  // null.
  if (e.detail) s.object("detail", [&](auto& inner) { members(inner, *e.detail); });
}
template <class Sink>
void members(Sink& s, const ConnectionOpened& e) {
  connection_ids(s, e);
  s.text("conn_type", e.conn_type);
}
template <class Sink>
void members(Sink& s, const ConnectionClosed& e) {
  connection_ids(s, e);
  s.uint("query_count", e.query_count);
  s.uint("elapsed_ms", e.elapsed_ms);
}
template <class Sink>
void members(Sink& s, const ConnectionError& e) {
  connection_ids(s, e);
  s.text("error", e.error);
}

// Indexed by the position of the alternative in MonitorEvent, so the names must stand in exactly
// the order of the variant's types.
constexpr std::string_view kTypeNames[] = {
    "RunStarted",       "RunCompleted",     "RunFailed",          "NodeStarted",
    "NodeProgress",     "NodeCompleted",    "NodeLog",            "NodeRuleStats",
    "NodeOutputStats",  "NodeFailed",       "NodeInterrupted",    "LaneSessionStarted",
    "EdgeFlow",         "RowSample",        "BridgeStarted",      "BridgeCompleted",
    "MemorySample",     "ConnectionOpened", "ConnectionClosed",   "ConnectionError"};
// Catches an alternative added without a name, but compares only the counts: two names in swapped
// places would still compile and label events wrongly.
static_assert(std::size(kTypeNames) == std::variant_size_v<MonitorEvent>);

using TextFn = std::function<void(std::string&)>;

// Walks a JSON value depth first and hands each string to fn for change in place, member names
// included. Numbers, booleans and null are left alone.
void visit_json_texts(Json& j, const TextFn& fn) {
  if (j.is_string()) {
    fn(j.get_ref<std::string&>());
  } else if (j.is_array()) {
    for (auto& item : j) visit_json_texts(item, fn);
  } else if (j.is_object()) {
    // A member name cannot be changed inside the object, so the object is built anew. If fn makes
    // two names equal, they become one member and the later value replaces the earlier.
    Json rebuilt = Json::object();
    for (auto& member : j.items()) {
      std::string key = member.key();
      fn(key);
      visit_json_texts(member.value(), fn);
      rebuilt[key] = std::move(member.value());
    }
    j = std::move(rebuilt);
  }
}

// Map keys are const inside the map, so a changed key means re-inserting its entry.
template <class V>
void visit_key_texts(std::map<std::string, V>& m, const TextFn& fn) {
  std::map<std::string, V> rebuilt;
  for (auto it = m.begin(); it != m.end();) {
    // The iterator moves on before its entry is extracted, because extraction invalidates
    // iterators to that entry. The extracted node gives write access to the key without copying
    // the value.
    auto node = m.extract(it++);
    fn(node.key());
    // Keys that fn makes equal collapse into one entry, and the last in the old key order wins: if
    // "a1" and "a2" both become "x", the value of "a2" remains.
    rebuilt.insert_or_assign(std::move(node.key()), std::move(node.mapped()));
  }
  m = std::move(rebuilt);
}

void visit_texts(monitor::NodeStats& s, const TextFn& fn) {
  if (s.error) fn(*s.error);
}

// Has one overload for each event type, so an alternative added to MonitorEvent without one fails
// to compile in std::visit. A new string field in an existing event gives no such error and must
// be added by hand. fn is held by reference and has to outlive the visitor.
struct TextVisitor {
  const TextFn& fn;

  template <class E>
  void ids(E& e) {
    // Each event passed here must have a plain string run_id; the other ids are visited only where
    // the type has such a field, which is decided at compile time.
    fn(e.run_id);
    if constexpr (requires { e.lane_id; }) fn(e.lane_id);
    if constexpr (requires { e.node_id; }) fn(e.node_id);
    if constexpr (requires { e.resource_id; }) fn(e.resource_id);
  }

  void operator()(RunStarted& e) { ids(e); }
  void operator()(RunCompleted& e) {
    ids(e);
    // The run id occurs twice in this event, once in the event and once in its statistics, and
    // both are visited.
    fn(e.stats.run_id);
    for (auto& [id, stats] : e.stats.node_stats) visit_texts(stats, fn);
    // The node ids are the keys of this map, so they are texts too; the map is rebuilt around them
    // after its values have been visited.
    visit_key_texts(e.stats.node_stats, fn);
  }
  void operator()(RunFailed& e) {
    ids(e);
    fn(e.error);
  }
  void operator()(NodeStarted& e) {
    ids(e);
    fn(e.label);
  }
  void operator()(NodeProgress& e) { ids(e); }
  void operator()(NodeCompleted& e) {
    ids(e);
    visit_texts(e.stats, fn);
  }
  void operator()(NodeLog& e) {
    ids(e);
    fn(e.node_label);
    fn(e.level);
    fn(e.message);
    fn(e.target);
  }
  void operator()(NodeRuleStats& e) {
    ids(e);
    for (auto& r : e.rules) {
      fn(r.rule);
      fn(r.action);
    }
  }
  void operator()(NodeOutputStats& e) {
    ids(e);
    visit_key_texts(e.counts, fn);
  }
  void operator()(NodeFailed& e) {
    ids(e);
    fn(e.error);
  }
  void operator()(NodeInterrupted& e) {
    ids(e);
    fn(e.reason);
  }
  void operator()(LaneSessionStarted& e) { ids(e); }
  void operator()(EdgeFlow& e) {
    ids(e);
    fn(e.edge_id);
  }
  void operator()(RowSample& e) {
    ids(e);
    fn(e.edge_id);
    for (auto& row : e.rows) visit_json_texts(row, fn);
  }
  void operator()(BridgeStarted& e) {
    ids(e);
    fn(e.bridge_id);
    fn(e.from_lane);
    fn(e.to_lane);
  }
  void operator()(BridgeCompleted& e) {
    ids(e);
    fn(e.bridge_id);
  }
  void operator()(MemorySample& e) {
    // Here run_id is optional, so ids cannot be used and the field is tested first.
    if (e.run_id) fn(*e.run_id);
    if (e.detail)
      for (auto& p : e.detail->processes) fn(p.name);
  }
  void operator()(ConnectionOpened& e) {
    ids(e);
    fn(e.conn_type);
  }
  void operator()(ConnectionClosed& e) { ids(e); }
  void operator()(ConnectionError& e) {
    ids(e);
    fn(e.error);
  }
};

}  // namespace

// The switch has no default label, so a compiler that checks enum switches can report a role
// without a name. The return after it covers a value outside the enumerators.
std::string_view process_role_name(ProcessRole role) {
  switch (role) {
    case ProcessRole::Main: return "Main";
    case ProcessRole::WebKitWeb: return "WebKitWeb";
    case ProcessRole::WebKitNetwork: return "WebKitNetwork";
    case ProcessRole::WebKitGpu: return "WebKitGpu";
    case ProcessRole::WebViewBrowser: return "WebViewBrowser";
    case ProcessRole::Other: return "Other";
  }
  return "Other";
}

std::string_view event_type_name(const MonitorEvent& event) { return kTypeNames[event.index()]; }

// The sink writes straight into j, so the document is complete when the payload call returns. A
// BridgeCompleted gives
// {"type":"BridgeCompleted","payload":{"run_id":...,"bridge_id":...,"rows_transfer":...}}.
json::Json event_to_json(const MonitorEvent& event) {
  Json j;
  DocumentSink top(j);
  top.text("type", event_type_name(event));
  top.object("payload", [&](DocumentSink& payload) { std::visit([&](const auto& e) { members(payload, e); }, event); });
  return j;
}

namespace {

// The closing brace of the event is written when top is destroyed, at the end of this function, so
// nothing may be appended to out as following text before it returns.
void write_event_text(const MonitorEvent& event, json::TextBuffer& out) {
  TextSink top(out);
  top.text("type", event_type_name(event));
  top.object("payload", [&](TextSink& payload) { std::visit([&](const auto& e) { members(payload, e); }, event); });
}

// {"<stamp_key>":N,"event": then the event, then }.
template <class WriteEvent>
void write_envelope(std::string_view stamp_key, std::uint64_t stamp, json::TextBuffer& out, WriteEvent write_event) {
  // The stamp key is written without escaping, so it must hold no quotes, backslashes or control
  // characters. With the key "seq" and stamp 7 the line begins {"seq":7,"event":.
  out.put("{\"");
  out.put(stamp_key);
  out.put("\":");
  out.put_integer(stamp);
  out.put(",\"event\":");
  write_event();
  out.put('}');
}

}  // namespace

void write_event_json(const MonitorEvent& event, std::string& out) {
  json::TextBuffer buffer(out);
  write_event_text(event, buffer);
}

void write_stamped_event(std::string_view stamp_key, std::uint64_t stamp, const json::Json& event,
                         std::string& out) {
  json::TextBuffer buffer(out);
  // The event is already a document here, so it is written as it stands, including members added
  // after event_to_json built it.
  write_envelope(stamp_key, stamp, buffer, [&] { json::write_compact(event, buffer.flushed()); });
}

void write_stamped_event(std::string_view stamp_key, std::uint64_t stamp, const MonitorEvent& event,
                         std::string& out) {
  json::TextBuffer buffer(out);
  write_envelope(stamp_key, stamp, buffer, [&] { write_event_text(event, buffer); });
}

StampedEventWriter::StampedEventWriter(std::string_view stamp_key) : stamp_key_(stamp_key) {}

namespace {

// Whether two texts hold the same bytes, compared in place: the texts of a NodeLog (ids, a
// label, a level, a target) are short, and a library call for each cost more than the bytes.
// Texts of two bytes or more are read as two pieces of equal width that may overlap.
[[gnu::always_inline]] inline bool same_text(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  // Reads through memcpy because the pieces may start at any address; the width argument serves
  // only to choose the integer type.
  auto same = [&](std::size_t at, auto width) {
    decltype(width) u, v;
    std::memcpy(&u, x + at, sizeof u);
    std::memcpy(&v, y + at, sizeof v);
    return u == v;
  };
  if (n >= 8) {
    // For 11 bytes the loop compares bytes 0 to 7 and the last read covers 3 to 10. For exactly 8
    // the loop does not run, and for 16 it runs once, so no read goes past the end.
    for (std::size_t at = 0; at + 8 < n; at += 8)
      if (!same(at, std::uint64_t{})) return false;
    return same(n - 8, std::uint64_t{});
  }
  if (n >= 4) return same(0, std::uint32_t{}) && same(n - 4, std::uint32_t{});
  if (n >= 2) return same(0, std::uint16_t{}) && same(n - 2, std::uint16_t{});
  // Only lengths 0 and 1 get here; the test for 0 comes first because an empty text has no byte to
  // read.
  return n == 0 || x[0] == y[0];
}

}  // namespace

// Compares the fields that are baked into the kept text. The row number and the message are left
// out, since they are written afresh for each line. A field added to NodeLog must be compared here
// too, or lines would carry an old value.
bool StampedEventWriter::keeps(const NodeLog& log) const {
  return kept_ && same_text(log.node_id, kept_log_.node_id) && same_text(log.run_id, kept_log_.run_id) &&
         same_text(log.lane_id, kept_log_.lane_id) && same_text(log.node_label, kept_log_.node_label) &&
         same_text(log.level, kept_log_.level) && same_text(log.target, kept_log_.target);
}

bool StampedEventWriter::keep(const NodeLog& log) {
  // Cleared first, so that a failed attempt leaves nothing that keeps could match while kept_log_
  // already holds the new fields.
  kept_ = false;
  // The initialisers are positional and follow the field order of NodeLog; row number 0 and an
  // empty message mark the places where the line is cut.
  kept_log_ = NodeLog{log.run_id, log.lane_id, log.node_id, log.node_label, log.level, 0, {}, log.target};
  // The kept parts are cut out of the line write_stamped_event gives, so that they cannot
  // differ from it. Inside a written string every '"' follows a '\\', so the members looked
  // for are found only where they are members.
  std::string line;
  write_stamped_event(stamp_key_, 0, MonitorEvent(kept_log_), line);
  const std::string opening = "{\"" + stamp_key_ + "\":0";
  constexpr std::string_view kRowNum = ",\"row_num\":";
  constexpr std::string_view kEmptyMessage = "0,\"message\":\"\"";
  const std::size_t row_num = line.find(kRowNum);
  // If the line does not have the expected layout, nothing is kept and the callers write whole
  // lines through write_stamped_event, which costs time but not correctness.
  if (!line.starts_with(opening) || row_num == std::string::npos ||
      line.compare(row_num + kRowNum.size(), kEmptyMessage.size(), kEmptyMessage) != 0)
    return false;
  // head_end is the position of the placeholder 0 of the row number. head_ runs from just after
  // the placeholder stamp up to there, beginning with ,"event": and ending with "row_num":. tail_
  // starts after the empty message and holds the target and the closing braces.
  const std::size_t head_end = row_num + kRowNum.size();
  head_.assign(line, opening.size(), head_end - opening.size());
  tail_.assign(line, head_end + kEmptyMessage.size());
  // Forces stamp_head to build again: the stamp may be unchanged while head_ is new, and comparing
  // the stamp alone would then reuse the old line head.
  line_head_.clear();
  kept_ = true;
  return true;
}

// Joins the stamp and head_ into line_head_ once per stamp, so that lines with the same stamp
// share it. Needs a head_ from a successful keep.
void StampedEventWriter::stamp_head(std::uint64_t stamp) {
  if (stamp == stamp_ && !line_head_.empty()) return;
  stamp_ = stamp;
  line_head_.assign("{\"").append(stamp_key_).append("\":");
  // The temporary buffer ends with this statement, so the digits are in line_head_ before head_ is
  // appended.
  json::TextBuffer(line_head_).put_integer(stamp);
  line_head_ += head_;
}

void StampedEventWriter::put_kept(std::uint64_t row_num, std::string_view message, json::TextBuffer& out) {
  out.put(line_head_);
  out.put_integer(row_num);
  out.put(",\"message\":");
  out.put_string(message);
  out.put(tail_);
}

void StampedEventWriter::write(std::uint64_t stamp, const MonitorEvent& event, std::string& out) {
  const auto* log = std::get_if<NodeLog>(&event);
  // keeps is tried first, and keep rebuilds the parts only on a mismatch. Past this test the event
  // is a NodeLog and the kept parts belong to it.
  if (log == nullptr || (!keeps(*log) && !keep(*log))) {
    write_stamped_event(stamp_key_, stamp, event, out);
    return;
  }
  stamp_head(stamp);
  json::TextBuffer buffer(out);
  put_kept(log->row_num, log->message, buffer);
}

void StampedEventWriter::write_lines(std::uint64_t stamp, const NodeLogLines& lines, std::string& out) {
  const std::size_t at = out.size();
  // Grows out to the upper bound, writes in place and then cuts it back. With 100 bytes present,
  // room for 500 and 420 written, the final size is 520.
  out.resize(at + lines_room(stamp, lines));
  const char* end = write_lines(stamp, lines, out.data() + at);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

// Must be called before the pointer form of write_lines, with the same stamp and lines and no
// other write in between: it decides which path that call takes and prepares the text it copies.
std::size_t StampedEventWriter::lines_room(std::uint64_t stamp, const NodeLogLines& lines) {
  unkept_lines_ = !keeps(lines.shared()) && !keep(lines.shared());
  if (unkept_lines_) {
    unkept_.clear();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Without kept parts the lines are written here in full, since their length is known only
      // afterwards; the size returned is then exact.
      write_stamped_event(stamp_key_, stamp, MonitorEvent(lines.event(i)), unkept_);
      unkept_ += '\n';
    }
    return unkept_.size();
  }
  stamp_head(stamp);
  // A row number of 20 digits at most, the message's member name, its quotes, the line feed.
  constexpr std::size_t kEachLine = 20 + std::string_view(",\"message\":\"\"\n").size();
  // An upper bound, since shorter row numbers use less than 20 digits. The fixed part is 20 + 14 =
  // 34 bytes, so 3 lines with a head of 200 and a tail of 20 need 3 * 254 = 762 bytes plus all the
  // messages.
  return lines.size() * (line_head_.size() + tail_.size() + kEachLine) +
         lines.all_escaped_messages().size();
}

// The target must have at least the bytes lines_room returned. Gives back the position after the
// last line feed and writes no terminating null.
char* StampedEventWriter::write_lines(std::uint64_t stamp, const NodeLogLines& lines, char* to) {
  if (unkept_lines_) {
    std::memcpy(to, unkept_.data(), unkept_.size());
    return to + unkept_.size();
  }
  // Does nothing when lines_room has already built the head for this stamp.
  stamp_head(stamp);
  auto copy = [](std::string_view text, char* at) {
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
  };
  // The row numbers of a node's lines mostly go up by one.
  numbers::CountingDecimal row_num;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    to = copy(line_head_, to);
    to = row_num.put(lines.row_num(i), to);
    to = copy(",\"message\":\"", to);
    // The message is already escaped, so its bytes are copied as they are and only the quotes are
    // added around it; put_kept, which gets raw text, escapes it instead.
    const std::string_view message = lines.escaped_message(i);
    std::memcpy(to, message.data(), message.size());
    to += message.size();
    *to++ = '"';
    to = copy(tail_, to);
    *to++ = '\n';
  }
  return to;
}

// Changes the event in place, so it has to run before the event is written. Type names, role names
// and the fixed member names are not stored as strings in the event and never reach fn.
void for_each_text(MonitorEvent& event, const std::function<void(std::string&)>& fn) {
  std::visit(TextVisitor{fn}, event);
}

}  // namespace velmora::monitor
