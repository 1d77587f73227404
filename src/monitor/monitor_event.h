#pragma once
// The monitoring events of a run. Their JSON form is read by monitoring front ends from the
// journal and from the pushed lines, so member names, member order and number forms are fixed:
// compact, u64 in full, doubles in the shortest round-trip form ("12.0"), non-finite doubles
// and absent optional texts as null.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "monitor/node_stats.h"
#include "base/json.h"

namespace velmora::json {
class TextBuffer;
}

namespace velmora::monitor {

using monitor::NodeStats;

struct RunStats {
  std::string run_id;
  std::map<std::string, monitor::NodeStats> node_stats;  // keyed by node id
  std::uint64_t total_ms = 0;
  std::uint32_t lanes_ok = 0;
  std::uint32_t lanes_failed = 0;
};

struct RuleStat {
  std::string rule;
  std::string action;  // "reject", "warn" or "error"
  std::uint64_t violations = 0;
};

enum class ProcessRole { Main, WebKitWeb, WebKitNetwork, WebKitGpu, WebViewBrowser, Other };
std::string_view process_role_name(ProcessRole role);

struct ProcessMemory {
  std::uint32_t pid = 0;
  std::string name;
  ProcessRole role = ProcessRole::Main;
  std::uint64_t rss = 0;
  std::uint64_t pss = 0;
  std::uint64_t private_bytes = 0;  // "private" in JSON
  std::uint64_t shared = 0;
};

struct MemoryDetail {
  std::vector<ProcessMemory> processes;
  std::uint64_t total_rss = 0;
  std::uint64_t total_pss = 0;
  std::uint64_t main_rss = 0;
  std::uint64_t webkit_rss = 0;
  std::uint64_t total_private = 0;
  std::uint64_t total_shared = 0;
  std::uint64_t total_ram = 0;
  std::uint64_t used_ram = 0;
  std::uint64_t timestamp = 0;
  bool pss_available = false;
};

class NodeLogLines;

// The twenty kinds, in declaration order; each struct is the kind's payload.
struct RunStarted {
  std::string run_id;
  std::uint32_t lane_count = 0;
  std::uint64_t started_at = 0;
};
struct RunCompleted {
  std::string run_id;
  RunStats stats;
  std::uint64_t elapsed_ms = 0;
};
struct RunFailed {
  std::string run_id;
  std::string error;
  std::uint64_t elapsed_ms = 0;
};
struct NodeStarted {
  std::string run_id, lane_id, node_id;
  std::string label;
};
struct NodeProgress {
  std::string run_id, lane_id, node_id;
  std::uint64_t rows_in = 0;
  std::uint64_t rows_out = 0;
  std::uint64_t rows_rejected = 0;
  double throughput_rps = 0;
};
struct NodeCompleted {
  std::string run_id, lane_id, node_id;
  monitor::NodeStats stats;
};
struct NodeLog {
  std::string run_id, lane_id, node_id;
  std::string node_label;
  std::string level;
  std::uint64_t row_num = 0;
  std::string message;
  std::string target;
};
struct NodeRuleStats {
  std::string run_id, lane_id, node_id;
  std::vector<RuleStat> rules;
};
struct NodeOutputStats {
  std::string run_id, lane_id, node_id;
  std::map<std::string, std::uint64_t> counts;
};
struct NodeFailed {
  std::string run_id, lane_id, node_id;
  std::string error;
};
struct NodeInterrupted {
  std::string run_id, lane_id, node_id;
  std::string reason;
};
struct LaneSessionStarted {
  std::string run_id, lane_id, node_id;
  std::uint32_t session = 0;
  std::uint32_t group_size = 0;
};
struct EdgeFlow {
  std::string run_id;
  std::string edge_id;
  std::uint64_t delta = 0;
};
struct RowSample {
  std::string run_id;
  std::string node_id;
  std::string edge_id;
  std::vector<json::Json> rows;
};
struct BridgeStarted {
  std::string run_id;
  std::string bridge_id;
  std::string from_lane;
  std::string to_lane;
};
struct BridgeCompleted {
  std::string run_id;
  std::string bridge_id;
  std::uint64_t rows_transfer = 0;
};
struct MemorySample {
  std::optional<std::string> run_id;
  std::uint64_t rss = 0;
  std::uint64_t timestamp = 0;
  std::optional<MemoryDetail> detail;  // the only member left out of the JSON when absent
};
struct ConnectionOpened {
  std::string run_id, node_id, resource_id;
  std::string conn_type;
};
struct ConnectionClosed {
  std::string run_id, node_id, resource_id;
  std::uint32_t query_count = 0;
  std::uint64_t elapsed_ms = 0;
};
struct ConnectionError {
  std::string run_id, node_id, resource_id;
  std::string error;
};

using MonitorEvent =
    std::variant<RunStarted, RunCompleted, RunFailed, NodeStarted, NodeProgress, NodeCompleted,
                 NodeLog, NodeRuleStats, NodeOutputStats, NodeFailed, NodeInterrupted,
                 LaneSessionStarted, EdgeFlow, RowSample, BridgeStarted, BridgeCompleted,
                 MemorySample, ConnectionOpened, ConnectionClosed, ConnectionError>;

// A published event never changes again: the journal and the bus hold the same one.
using SharedEvent = std::shared_ptr<const MonitorEvent>;

// The kind's name as written in the "type" member ("RunStarted", ...).
std::string_view event_type_name(const MonitorEvent& event);

// {"type":"<Kind>","payload":{...}} with the payload members in their fixed order.
json::Json event_to_json(const MonitorEvent& event);
// The compact text of event_to_json, appended to out; written straight from the event,
// without building the document.
void write_event_json(const MonitorEvent& event, std::string& out);

// {"<stamp_key>":N,"event":{...}}, compact, without a line feed: the envelope of journal
// lines ("ts") and monitor lines ("timestamp").
void write_stamped_event(std::string_view stamp_key, std::uint64_t stamp, const json::Json& event,
                         std::string& out);
void write_stamped_event(std::string_view stamp_key, std::uint64_t stamp, const MonitorEvent& event,
                         std::string& out);

// write_stamped_event for a stream of events, such as the journal's, with the same bytes. The
// NodeLog events of one node differ only in row number and message, so the text before and
// after those two is kept from the last NodeLog written and used again while the next one has
// the same identifiers, label, level and target: a node showing every row costs a line its
// number and its message. The last stamp's digits are kept likewise.
class StampedEventWriter {
 public:
  explicit StampedEventWriter(std::string_view stamp_key);
  void write(std::uint64_t stamp, const MonitorEvent& event, std::string& out);
  // write of each event of the lines, each line followed by a line feed.
  void write_lines(std::uint64_t stamp, const NodeLogLines& lines, std::string& out);
  // The same for a writer that gathers its lines in a buffer of its own, so that they are not
  // copied again: lines_room gives the most bytes the lines can take, and write_lines writes
  // them at `to`, which has that much room, returning the end of what it wrote. lines_room
  // comes first, with the same stamp and lines.
  std::size_t lines_room(std::uint64_t stamp, const NodeLogLines& lines);
  char* write_lines(std::uint64_t stamp, const NodeLogLines& lines, char* to);

 private:
  bool keeps(const NodeLog& log) const;
  // Cuts the line of `log` into the kept parts; false (nothing kept) if its form is not the
  // expected one.
  bool keep(const NodeLog& log);
  // Makes line_head_ that of this stamp.
  void stamp_head(std::uint64_t stamp);
  // The kept line of a NodeLog with these row number and message, its stamp_head made.
  void put_kept(std::uint64_t row_num, std::string_view message, json::TextBuffer& out);

  std::string stamp_key_;
  std::uint64_t stamp_ = 0;
  bool kept_ = false;
  NodeLog kept_log_;  // its texts only
  std::string head_;  // from ,"event": to "row_num":
  std::string tail_;  // from the member after the message to the end of the line
  std::string line_head_;  // {"<key>":<stamp_> then head_; empty until made again
  // The lines of a NodeLogLines whose form is not kept, written whole by lines_room for
  // write_lines to copy.
  bool unkept_lines_ = false;
  std::string unkept_;
};

// Calls fn(std::string&) on every text the event carries: identifiers, labels, messages,
// map keys and the strings inside sample rows. Used to mask secrets before publishing.
void for_each_text(MonitorEvent& event, const std::function<void(std::string&)>& fn);

}  // namespace velmora::monitor
