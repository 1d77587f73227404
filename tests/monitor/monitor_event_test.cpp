/*
 * Checks that every kind of monitor event becomes exactly the expected JSON text and that the ways
 * of producing it agree. A golden table fixes the text of each kind, and later tests compare the
 * document form, the stamped form and the stream writer with it or with one another.
 * StampedEventWriter keeps text between lines, so its tests send a whole stream through one
 * writer, where the order of events matters, and build the expected text with write_stamped_event,
 * which gets everything anew in each call. The last test changes the texts inside events and reads
 * them back as JSON.
 */
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "monitor/monitor_event.h"
#include "monitor/node_log_lines.h"

namespace velmora::monitor {
namespace {

std::string to_text(const MonitorEvent& e) {
  std::string out;
  write_event_json(e, out);
  return out;
}

// Sets only part of the members. The others, such as total_pss, webkit_rss and pss_available, keep
// their defaults, and the golden text shows them as 0 and false, so a changed default fails there.
MemoryDetail sample_detail() {
  MemoryDetail d;
  d.processes.push_back(ProcessMemory{42, "velmora-runner", ProcessRole::Main, 1000, 0, 600, 0});
  d.total_rss = 1000;
  d.main_rss = 1000;
  d.total_private = 600;
  d.total_ram = 8000;
  d.used_ram = 3000;
  d.timestamp = 1700000000000;
  return d;
}

struct GoldenCase {
  // Also the expected result of event_type_name, so it has to be the exact type name and not a
  // free description.
  const char* name;
  MonitorEvent event;
  const char* json;
};

TEST(MonitorEventJson, EveryKindHasItsFixedMembersInOrder) {
  monitor::NodeStats ok_stats{10, 9, 1, 250, std::nullopt};
  RunStats run_stats{"r1", {{"n1", ok_stats}}, 900, 2, 0};
  // The cases stand in the order of the variant's alternatives, since the loop below compares each
  // position with the event's index. A new kind needs its case at the same place as in the
  // variant.
  const GoldenCase cases[] = {
      {"RunStarted", RunStarted{"r1", 3, 1700000000000},
       R"({"type":"RunStarted","payload":{"run_id":"r1","lane_count":3,"started_at":1700000000000}})"},
      {"RunCompleted", RunCompleted{"r1", run_stats, 900},
       R"({"type":"RunCompleted","payload":{"run_id":"r1","stats":{"run_id":"r1","node_stats":{"n1":)"
       R"({"rows_in":10,"rows_out":9,"rows_rejected":1,"elapsed_ms":250,"error":null}},"total_ms":900,)"
       R"("lanes_ok":2,"lanes_failed":0},"elapsed_ms":900}})"},
      {"RunFailed", RunFailed{"r1", "2 lanes failed — a  |  b", 12},
       R"({"type":"RunFailed","payload":{"run_id":"r1","error":"2 lanes failed — a  |  b","elapsed_ms":12}})"},
      {"NodeStarted", NodeStarted{"r1", "l1", "n1", "Read orders"},
       R"({"type":"NodeStarted","payload":{"run_id":"r1","lane_id":"l1","node_id":"n1","label":"Read orders"}})"},
      {"NodeProgress", NodeProgress{"r1", "l1", "n1", 5, 4, 1, 12.0},
       R"({"type":"NodeProgress","payload":{"run_id":"r1","lane_id":"l1","node_id":"n1","rows_in":5,)"
       R"("rows_out":4,"rows_rejected":1,"throughput_rps":12.0}})"},
      {"NodeCompleted", NodeCompleted{"r1", "l1", "n1", monitor::NodeStats{1, 2, 3, 4, "boom"}},
       R"({"type":"NodeCompleted","payload":{"run_id":"r1","lane_id":"l1","node_id":"n1","stats":)"
       R"({"rows_in":1,"rows_out":2,"rows_rejected":3,"elapsed_ms":4,"error":"boom"}}})"},
      {"NodeLog", NodeLog{"r1", "l1", "n1", "Label", "warn", 7, "slow", "panel"},
       R"({"type":"NodeLog","payload":{"run_id":"r1","lane_id":"l1","node_id":"n1","node_label":"Label",)"
       R"("level":"warn","row_num":7,"message":"slow","target":"panel"}})"},
      {"NodeRuleStats", NodeRuleStats{"r1", "l1", "n1", {{"positive", "reject", 3}, {"named", "warn", 0}}},
       R"({"type":"NodeRuleStats","payload":{"run_id":"r1","lane_id":"l1","node_id":"n1","rules":[)"
       R"({"rule":"positive","action":"reject","violations":3},{"rule":"named","action":"warn","violations":0}]}})"},
      {"NodeOutputStats", NodeOutputStats{"r1", "l1", "n1", {{"output", 8}}},
       R"({"type":"NodeOutputStats","payload":{"run_id":"r1","lane_id":"l1","node_id":"n1","counts":{"output":8}}})"},
      {"NodeFailed", NodeFailed{"r1", "l1", "n1", "source_db n1: timeout"},
       R"({"type":"NodeFailed","payload":{"run_id":"r1","lane_id":"l1","node_id":"n1","error":"source_db n1: timeout"}})"},
      {"NodeInterrupted", NodeInterrupted{"r1", "l1", "n1", "lane interruption"},
       R"({"type":"NodeInterrupted","payload":{"run_id":"r1","lane_id":"l1","node_id":"n1","reason":"lane interruption"}})"},
      {"LaneSessionStarted", LaneSessionStarted{"r1", "l1", "w1", 2, 5},
       R"({"type":"LaneSessionStarted","payload":{"run_id":"r1","lane_id":"l1","node_id":"w1","session":2,"group_size":5}})"},
      {"EdgeFlow", EdgeFlow{"r1", "e1", 64},
       R"({"type":"EdgeFlow","payload":{"run_id":"r1","edge_id":"e1","delta":64}})"},
      {"RowSample", RowSample{"r1", "n1", "e1", {json::Json::parse(R"({"a":1,"b":[true,null]})"), json::Json("x")}},
       R"({"type":"RowSample","payload":{"run_id":"r1","node_id":"n1","edge_id":"e1","rows":[{"a":1,"b":[true,null]},"x"]}})"},
      {"BridgeStarted", BridgeStarted{"r1", "b1", "l1", "l2"},
       R"({"type":"BridgeStarted","payload":{"run_id":"r1","bridge_id":"b1","from_lane":"l1","to_lane":"l2"}})"},
      {"BridgeCompleted", BridgeCompleted{"r1", "b1", 99},
       R"({"type":"BridgeCompleted","payload":{"run_id":"r1","bridge_id":"b1","rows_transfer":99}})"},
      {"MemorySample", MemorySample{"r1", 1000, 1700000000000, sample_detail()},
       R"({"type":"MemorySample","payload":{"run_id":"r1","rss":1000,"timestamp":1700000000000,"detail":{)"
       R"("processes":[{"pid":42,"name":"velmora-runner","role":"Main","rss":1000,"pss":0,"private":600,"shared":0}],)"
       R"("total_rss":1000,"total_pss":0,"main_rss":1000,"webkit_rss":0,"total_private":600,"total_shared":0,)"
       R"("total_ram":8000,"used_ram":3000,"timestamp":1700000000000,"pss_available":false}}})"},
      {"ConnectionOpened", ConnectionOpened{"r1", "n1", "pg", "db_postgresql"},
       R"({"type":"ConnectionOpened","payload":{"run_id":"r1","node_id":"n1","resource_id":"pg","conn_type":"db_postgresql"}})"},
      {"ConnectionClosed", ConnectionClosed{"r1", "n1", "pg", 4, 1500},
       R"({"type":"ConnectionClosed","payload":{"run_id":"r1","node_id":"n1","resource_id":"pg","query_count":4,"elapsed_ms":1500}})"},
      {"ConnectionError", ConnectionError{"r1", "n1", "pg", "refused"},
       R"({"type":"ConnectionError","payload":{"run_id":"r1","node_id":"n1","resource_id":"pg","error":"refused"}})"},
  };
  // A kind added to the variant without a case here stops the test at this point. Together with
  // the index check in the loop, equal counts prove that each kind has exactly one case.
  ASSERT_EQ(std::size(cases), std::variant_size_v<MonitorEvent>);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(c.event.index(), i) << c.name << " is out of declaration order";
    EXPECT_EQ(event_type_name(c.event), c.name);
    EXPECT_EQ(to_text(c.event), c.json) << c.name;
    // The document the monitor enriches carries the same members as the text.
    EXPECT_EQ(json::to_compact(event_to_json(c.event)), c.json) << c.name;
  }
}

TEST(MonitorEventJson, ValueFormsFollowTheWritingRules) {
  // JSON has no form for NaN or an infinity, so both are expected as null, which keeps the line
  // readable by any JSON parser.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    MonitorEvent event;
    // Where a fragment ends in a brace, it also pins the end of the value and its place as the
    // last member. The largest u64 has to keep all its digits: passed through a double it would
    // become 18446744073709551616. An absent run id is written as null, while an absent detail
    // leaves its member out.
    const char* expected_fragment;
  } cases[] = {
      {"NaN throughput", NodeProgress{"r", "l", "n", 0, 0, 0, nan}, R"("throughput_rps":null})"},
      {"infinite throughput", NodeProgress{"r", "l", "n", 0, 0, 0, -inf}, R"("throughput_rps":null})"},
      {"fractional throughput", NodeProgress{"r", "l", "n", 0, 0, 0, 2.5}, R"("throughput_rps":2.5})"},
      {"largest u64", EdgeFlow{"r", "e", max}, R"("delta":18446744073709551615})"},
      {"null run id, no detail", MemorySample{std::nullopt, 5, 6, std::nullopt},
       R"({"type":"MemorySample","payload":{"run_id":null,"rss":5,"timestamp":6}})"},
      {"escapes and raw UTF-8", NodeFailed{"r", "l", "n", "say \"hi\"\\\nè\t\x01\x1f"},
       R"("error":"say \"hi\"\\\nè\t\u0001\u001f")"},
      {"empty map and list", NodeOutputStats{"r", "l", "n", {}}, R"("counts":{}})"},
      {"empty rules", NodeRuleStats{"r", "l", "n", {}}, R"("rules":[]})"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(to_text(c.event).find(c.expected_fragment), std::string::npos)
        << c.name << ": " << to_text(c.event);
    EXPECT_EQ(json::to_compact(event_to_json(c.event)), to_text(c.event)) << c.name;
  }
}

TEST(MonitorEventJson, StampedEnvelopeWrapsTheEvent) {
  const char* expected = R"({"ts":17,"event":{"type":"RunStarted","payload":{"run_id":"r","lane_count":1,"started_at":2}}})";
  std::string line;
  // This call passes the event as a JSON document and the one below passes it typed; both have to
  // give the same line.
  write_stamped_event("ts", 17, event_to_json(RunStarted{"r", 1, 2}), line);
  EXPECT_EQ(line, expected);
  // The text already there has to survive, because the function appends to its output: a stream of
  // lines is built in one string.
  std::string typed = "x";
  write_stamped_event("ts", 17, MonitorEvent{RunStarted{"r", 1, 2}}, typed);
  EXPECT_EQ(typed, std::string("x") + expected);
}

// The writer keeps the text around a NodeLog's row number and message from one line to the
// next: in a stream where each line changes one member of the last, other kinds and nodes come
// between and texts need escapes or look like members, every line is write_stamped_event's.
TEST(MonitorEventJson, StreamWriterGivesTheStampedLineOfEveryEvent) {
  // The changes below all act on this one log and add up, so each line differs from the one before
  // in a single member. A writer that reuses kept text without noticing the changed member gives a
  // wrong line there.
  NodeLog log{"r1", "l1", "show", "Show", "info", 1, R"([show] {"n":1,"s":"a\"b"})", "panel"};
  // The first change does nothing, so the first line is the log as given. The label that reads
  // like a row number and a message has its quotes escaped in the output, and must not be taken
  // for the place where the real ones go.
  const std::function<void(NodeLog&)> changes[] = {
      [](NodeLog&) {},
      [](NodeLog& l) { l.row_num = 2; },
      [](NodeLog& l) { l.message = "tab\there\n\x01 è"; },
      [](NodeLog& l) { l.row_num = std::numeric_limits<std::uint64_t>::max(); },
      [](NodeLog& l) { l.message.clear(); },
      [](NodeLog& l) { l.run_id = "r2"; },
      [](NodeLog& l) { l.lane_id = "l\"2"; },
      [](NodeLog& l) { l.node_id = "other"; },
      [](NodeLog& l) { l.node_label = ",\"row_num\":0,\"message\":\"\""; },
      [](NodeLog& l) { l.level = "warn"; },
      [](NodeLog& l) { l.target = "window\\1"; },
      [](NodeLog& l) { l.target.clear(); },
      [](NodeLog& l) { l.node_label.clear(); },
  };
  std::vector<std::pair<std::uint64_t, MonitorEvent>> stream;
  std::uint64_t stamp = 5;
  for (const auto& change : changes) {
    change(log);
    stream.emplace_back(stamp, log);
    // The size is taken after the append, so the stamp goes up after every odd entry: 5, 6, 6, 7,
    // 7 and so on. Neighbouring lines thus have both equal and different stamps.
    stamp += stream.size() % 2;
  }
  // The same log comes before and after an event of another kind, so whatever the writer kept has
  // to be still right, or built again, afterwards.
  stream.emplace_back(stamp, NodeProgress{"r1", "l1", "show", 5, 4, 0, 1.5});
  stream.emplace_back(stamp, log);
  stream.emplace_back(stamp, NodeLog{"r1", "l1", "n1", "n1", "warn", 0, "from another node", "panel"});
  // The stamp goes back to 0 here, so the writer may not count on stamps that only grow.
  stream.emplace_back(0, log);
  // Texts of one length that differ in a single byte, wherever it is, are not the same.
  for (std::size_t length = 1; length <= 20; ++length) {
    // For length 3 the run ids are rrr, srr, rrr, rsr, rrr, rrs: each change to or from the plain
    // text is one byte. Lengths up to 20 pass 8 and 16 bytes, where a comparison made in blocks
    // would change its path.
    for (std::size_t at = 0; at < length; ++at) {
      NodeLog same_length = log;
      same_length.run_id.assign(length, 'r');
      stream.emplace_back(stamp, same_length);
      same_length.run_id[at] = 's';
      stream.emplace_back(stamp, same_length);
    }
  }

  // One writer takes the whole stream, because the kept text lives in it; a new writer for each
  // line would have nothing to reuse.
  StampedEventWriter writer("ts");
  std::string lines;
  std::string expected;
  for (const auto& [at, event] : stream) {
    writer.write(at, event, lines);
    lines += '\n';
    write_stamped_event("ts", at, event, expected);
    expected += '\n';
  }
  EXPECT_EQ(lines, expected);

  // The stamp's key is fixed when the writer is made, so another key needs a writer of its own.
  StampedEventWriter other_key("timestamp");
  std::string line;
  other_key.write(9, log, line);
  std::string stamped;
  write_stamped_event("timestamp", 9, MonitorEvent(log), stamped);
  EXPECT_EQ(line, stamped);
}

// Lines give what write gives for each of their events, whatever comes between: lines of
// one node after another, lines of another node or with another label, a single NodeLog of
// another node, messages that need escapes (every control byte, text that looks escaped) or
// look like members, an empty message, row numbers at both ends and counting up, no lines at all.
TEST(MonitorEventJson, StreamWriterGivesTheLinesOfEachEventOfNodeLogLines) {
  // The row number and message here are only placeholders for the items with lines, whose entries
  // bring their own; the other members are common to all lines of an item.
  const NodeLog show{"r1", "l1", "show", "Show", "info", 0, "", "panel"};
  // The log is taken by value, so a change makes a new variant and leaves show as it is for the
  // later items.
  auto with = [](NodeLog log, auto change) {
    change(log);
    return log;
  };
  struct Item {
    std::uint64_t stamp;
    NodeLog shared;
    std::vector<std::pair<std::uint64_t, std::string>> lines;  // none and a single NodeLog: write
    bool single = false;
  };
  // The backslash sequences in this text are plain characters, so each backslash has to be escaped
  // again and not taken for an escape already made. The loop then adds the bytes 0x00 to 0x1f; the
  // zero byte stays inside because std::string stores its length.
  std::string every_escape = "\\ \\\" \\u0041 / \x7f \xff";
  for (char c = 0; c < 0x20; ++c) every_escape += c;
  // Row numbers that go up by one across a new digit, stay, go back, reach the largest.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::pair<std::uint64_t, std::string>> counted;
  // The steps from 9 to 10, 99 to 100 and 9999 to 10000 each add a digit, and so does the last
  // pair, from 19 digits to 20. After kMax comes 0, which is also kMax + 1 in 64 bits, so digits
  // counted up from the last number have to be right at the wrap too.
  const std::uint64_t row_nums[] = {8, 9, 10, 11, 99, 100, 100, 0, 0, 1, 9999, 10000, 10001, 999, 1000,
                                    kMax - 1, kMax, 0, 1, 9999999999999999999u, 10000000000000000000u};
  for (const std::uint64_t n : row_nums) counted.emplace_back(n, "n");
  // The first two items share stamp and node, so the second call can follow on from the first. The
  // item without lines adds nothing to the expected text, so write_lines may not write even a line
  // end for it. The message of 5000 quotes doubles to 10000 bytes when escaped.
  const std::vector<Item> items = {
      {5, show, {{1, R"([show] {"n":1,"s":"a\"b"})"}, {2, "tab\there\n\x01 \xc3\xa8 \xe2\x80\xa6"}, {0, ""}}},
      {5, show, {{std::numeric_limits<std::uint64_t>::max(), ",\"row_num\":0,\"message\":\"\""}}},
      {6, with(show, [](NodeLog& l) { l.node_id = "other"; }), {{3, "from another node"}, {4, "x"}}},
      {6, show, {{5, "back"}}},
      {6, with(show, [](NodeLog& l) { l.message = "single"; l.row_num = 9; }), {}, true},
      {7, show, {}},
      {7, with(show, [](NodeLog& l) { l.node_label = "Sh\"ow"; }), {{6, "label changed"}}},
      {8, with(show, [](NodeLog& l) { l.run_id.assign(40, 'r'); }), {{7, "long run id"}, {8, std::string(5000, '"')}}},
      {8, show, {{9, "last"}, {10, every_escape}}},
      {9, show, counted},
  };
  StampedEventWriter writer("ts");
  std::string lines;
  std::string expected;
  for (const Item& item : items) {
    if (item.single) {
      writer.write(item.stamp, item.shared, lines);
      lines += '\n';
      write_stamped_event("ts", item.stamp, MonitorEvent(item.shared), expected);
      expected += '\n';
      continue;
    }
    NodeLogLines of_item(item.shared);
    for (const auto& [row_num, message] : item.lines) {
      // The same pair goes into the lines and, below, into a full NodeLog built from the shared
      // members, so the expected text comes by a path that does not use NodeLogLines.
      of_item.add(row_num, message);
      // Held escaped, a message still comes back as it was given.
      EXPECT_EQ(of_item.event(of_item.size() - 1).message, message);
      NodeLog event = item.shared;
      event.row_num = row_num;
      event.message = message;
      write_stamped_event("ts", item.stamp, MonitorEvent(event), expected);
      expected += '\n';
    }
    // No line end is added here: write_lines ends each of its lines itself, while write leaves
    // that to the caller, as in the branch above.
    writer.write_lines(item.stamp, of_item, lines);
  }
  EXPECT_EQ(lines, expected);
}

// Map keys and the strings inside JSON rows count as texts too. The node id is a key of
// node_stats, and a row holds an object key and a string within an array, so a visit to plain
// members alone would miss them.
TEST(MonitorEventTexts, EveryTextIsVisitedIncludingKeysAndRowStrings) {
  monitor::NodeStats failed{0, 0, 0, 0, "err"};
  MonitorEvent completed = RunCompleted{"run", RunStats{"run", {{"node", failed}}, 0, 0, 0}, 0};
  MonitorEvent sample = RowSample{"run", "node", "edge", {json::Json::parse(R"({"key":["v",1]})")}};
  for (MonitorEvent* e : {&completed, &sample}) {
    // The brackets show which texts were visited, and how often: a second visit would give a
    // doubled pair. Numbers and the fixed member names stay without them.
    for_each_text(*e, [](std::string& s) { s = "<" + s + ">"; });
  }
  EXPECT_EQ(to_text(completed),
            R"({"type":"RunCompleted","payload":{"run_id":"<run>","stats":{"run_id":"<run>","node_stats":{"<node>":)"
            R"({"rows_in":0,"rows_out":0,"rows_rejected":0,"elapsed_ms":0,"error":"<err>"}},"total_ms":0,)"
            R"("lanes_ok":0,"lanes_failed":0},"elapsed_ms":0}})");
  EXPECT_EQ(to_text(sample),
            R"({"type":"RowSample","payload":{"run_id":"<run>","node_id":"<node>","edge_id":"<edge>","rows":[{"<key>":["<v>",1]}]}})");
}

}  // namespace
}  // namespace velmora::monitor
