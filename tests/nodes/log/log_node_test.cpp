// The log node: rows pass unchanged, sampled rows become NodeLog events through a template
// or as a JSON object, cut to maxChars.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "engine/engine_fixture.h"
#include "monitor/run_journal.h"
#include "nodes/log/log_node.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velmora::engine::test {
namespace {

using namespace nodes::log;

using json::Json;

class LogNode : public EngineTest {
 protected:
  // rows -> log "lg" (props, config) -> collector "c"; the log's NodeLog events.
  std::vector<monitor::NodeLog> run_log(Json rows, Json props, Json config = Json::object(), std::string label = "probe") {
    plan::NodePlan log = node("lg", "log", Json::object(), Json{{"props", std::move(props)}, {"config", std::move(config)}});
    log.label = std::move(label);
    auto r = run_session(lane("L", {node("src", "test_rows", {{"rows", rows}}), log, node("c", "test_collector")},
                              {edge("src", "output", "lg", "input"), edge("lg", "output", "c", "input")}));
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(sink().rows_of("c").size(), rows.size());
    std::vector<monitor::NodeLog> logs;
    for (auto& e : events_of_kind<monitor::NodeLog>()) {
      if (e.node_id == "lg") logs.push_back(e);
    }
    return logs;
  }

  static Json numbered(int n) {
    Json rows = Json::array();
    for (int i = 1; i <= n; ++i) rows.push_back({{"n", i}});
    return rows;
  }
};

TEST_F(LogNode, MessagesFromTemplateOrJson) {
  struct Case {
    const char* name;
    Json row;
    Json props;
    Json config;
    std::string label;
    std::string message;
  };
  const Case cases[] = {
      {"json sorted by name", {{"b", 2}, {"a", "x"}, {"c", nullptr}}, Json::object(), Json::object(), "probe",
       R"([probe] {"a":"x","b":2,"c":null})"},
      {"unknown placeholder", {{"id", 7}}, {{"logTemplate", "id={id} missing={nope}"}}, Json::object(), "probe",
       "[probe] id=7 missing="},
      {"unicode word and stray braces", {{"città", "Roma"}, {"x", 1.5}}, {{"logTemplate", "{città} { x} {} {x}}"}},
       Json::object(), "probe", "[probe] Roma { x} {} 1.5}"},
      {"cut after five characters", {{"s", "éabcdef"}}, {{"logTemplate", "{s}"}, {"maxChars", 5}}, Json::object(),
       "probe", "[probe] éabcd…"},
      {"exactly maxChars is not cut", {{"s", "éabcd"}}, {{"logTemplate", "{s}"}, {"maxChars", "5"}}, Json::object(),
       "probe", "[probe] éabcd"},
      {"maxChars 0 keeps all", {{"s", std::string(300, 'z')}}, {{"logTemplate", "{s}"}, {"maxChars", 0}},
       Json::object(), "probe", "[probe] " + std::string(300, 'z')},
      {"default cut at 200", {{"s", std::string(201, 'z')}}, {{"logTemplate", "{s}"}}, Json::object(), "probe",
       "[probe] " + std::string(200, 'z') + "…"},
      {"display name from config", {{"a", 1}}, {{"logTemplate", "{a}"}}, {{"displayName", "Shown"}}, "probe",
       "[Shown] 1"},
      {"empty label gives Log", {{"a", 1}}, {{"logTemplate", "{a}"}, {"logPrefix", "   "}}, Json::object(), "",
       "[Log] 1"},
      {"own prefix", {{"a", 1}}, {{"logTemplate", "{a}"}, {"logPrefix", " >> "}}, Json::object(), "probe", ">> 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink().clear();
    mark_ = bus_mark();
    auto logs = run_log(Json::array({c.row}), c.props, c.config, c.label);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].message, c.message);
    EXPECT_EQ(logs[0].node_label, c.label.empty() ? "Log" : (c.config.contains("displayName") ? "Shown" : c.label));
    EXPECT_EQ(logs[0].level, "info");
    EXPECT_EQ(logs[0].target, "panel");
    EXPECT_EQ(logs[0].row_num, 1u);
  }
}

// Rows that come together are published together, yet each message is cut on its own: a long
// one after a short one, a short one after a cut one.
TEST_F(LogNode, RowsShownTogetherAreCutEachOnItsOwn) {
  const Json rows = Json::array({{{"s", "\u00e9abcdef"}}, {{"s", "ab"}}, {{"s", "zzzzzzz"}}, {{"s", "q\"\n"}}});
  const auto logs = run_log(rows, {{"logTemplate", "{s}"}, {"maxChars", 5}});
  ASSERT_EQ(logs.size(), 4u);
  const std::string expected[] = {"[probe] \u00e9abcd\u2026", "[probe] ab", "[probe] zzzzz\u2026", "[probe] q\"\n"};
  for (std::size_t i = 0; i < logs.size(); ++i) {
    EXPECT_EQ(logs[i].message, expected[i]);
    EXPECT_EQ(logs[i].row_num, i + 1);
  }
}

// Rows shown as JSON one after the other, as a node showing every row meets them: each kind of
// value, escapes in texts and in names, names longer than a block, a schema that changes and
// comes back, a value written by the general path (a float) between rows written in one go,
// objects of just the longest a message shows and one byte more, a message cut in the middle
// of its object; with a prefix that needs escapes too. The journal has for each the line its
// event gives, escaped once.
TEST_F(LogNode, RowsShownAsJsonOneAfterTheOther) {
  const std::pair<Json, std::string> cases[] = {
      {{{"s", "q\"b\\n\nt\x01\u00e9"}, {"i", std::numeric_limits<std::int64_t>::min()}, {"t", true}, {"f", false},
        {"z", nullptr}},
       R"({"f":false,"i":-9223372036854775808,"s":"q\"b\\n\nt\u0001é","t":true,"z":null})"},
      {{{"x", 1.5}, {"a", "y"}}, R"({"a":"y","x":1.5})"},
      {{{"s", "plain"}, {"i", 42}, {"t", false}, {"f", true}, {"z", "\u00e9\u00e9"}},
       R"({"f":true,"i":42,"s":"plain","t":false,"z":"éé"})"},
      {{{"k\"ey\\", 1}, {"a_rather_long_field_name_here", "value"}},
       R"({"a_rather_long_field_name_here":"value","k\"ey\\":1})"},
      {{{"s", std::string(40, 'a') + "\"\t"}}, R"({"s":")" + std::string(40, 'a') + R"(\"\t"})"},
      {{{"i", 12345}, {"s", std::string(182, 'z')}}, R"({"i":12345,"s":")" + std::string(182, 'z') + R"("})"},
      {{{"i", 12345}, {"s", std::string(183, 'z')}}, R"({"i":12345,"s":")" + std::string(183, 'z') + "\"\u2026"},
      {{{"s", std::string(300, 'z')}}, R"({"s":")" + std::string(194, 'z') + "\u2026"},
  };
  Json rows = Json::array();
  for (const auto& [row, message] : cases) rows.push_back(row);
  for (const std::string prefix : {"[probe]", "say \"\\hi\t!"}) {
    SCOPED_TRACE(prefix);
    sink().clear();
    mark_ = bus_mark();
    velmora::test::TempDir runs;
    velmora::test::ScopedEnv runs_dir("VELMORA_RUNS_DIR", runs.path().string());
    ::testing::internal::CaptureStderr();
    monitor::open_run_journal("shown");
    ::testing::internal::GetCapturedStderr();
    const auto logs = run_log(rows, prefix == "[probe]" ? Json::object() : Json{{"logPrefix", prefix}});
    monitor::close_run_journal();
    ASSERT_EQ(logs.size(), std::size(cases));
    std::ifstream journal(runs.path() / "shown.ndjson");
    std::vector<std::string> lines;
    for (std::string line; std::getline(journal, line);)
      if (line.find(R"("type":"NodeLog")") != std::string::npos) lines.push_back(line);
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < logs.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(logs[i].message, prefix + " " + cases[i].second);
      EXPECT_EQ(logs[i].row_num, i + 1);
      std::string expected;
      monitor::write_stamped_event("ts", 0, monitor::MonitorEvent(logs[i]), expected);
      const auto event_part = [](const std::string& line) { return line.substr(line.find(",\"event\":")); };
      EXPECT_EQ(event_part(lines[i]), event_part(expected));
    }
  }
}

TEST_F(LogNode, SamplingPicksTheRows) {
  struct Case {
    Json props;
    std::vector<std::uint64_t> logged;
  };
  const Case cases[] = {
      {{{"sampleMode", "every_n"}, {"sampleN", 3}}, {1, 4, 7}},
      {{{"sampleMode", "every_n"}, {"sampleN", 0}}, {1, 2, 3, 4, 5, 6, 7}},
      {{{"sampleMode", "first_n"}, {"sampleN", 2}}, {1, 2}},
      {{{"sampleMode", "First_N"}, {"sampleN", 2}}, {1, 2, 3, 4, 5, 6, 7}},
      {{{"sampleMode", "first_n"}, {"sampleN", "x"}}, {1, 2, 3, 4, 5, 6, 7}},  // N falls back to 10
      {{{"sampleMode", "random"}, {"samplePct", 0}}, {}},
      {{{"sampleMode", "random"}, {"samplePct", 100}}, {1, 2, 3, 4, 5, 6, 7}},
      {{{"logEnabled", "false"}}, {}},
      {{{"showRowNum", false}, {"sampleMode", "first_n"}, {"sampleN", 2}}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.props.dump());
    sink().clear();
    mark_ = bus_mark();
    std::vector<std::uint64_t> logged;
    for (auto& log : run_log(numbered(7), c.props)) logged.push_back(log.row_num);
    EXPECT_EQ(logged, c.logged);
    auto completed = events_of_kind<monitor::NodeCompleted>();
    auto lg = std::find_if(completed.begin(), completed.end(), [](auto& e) { return e.node_id == "lg"; });
    ASSERT_NE(lg, completed.end());
    EXPECT_EQ(lg->stats.rows_in, 7u);
    EXPECT_EQ(lg->stats.rows_out, 7u);
  }
}

TEST_F(LogNode, RowsPassUnchangedAndInOrder) {
  Json rows = numbered(2500);
  run_log(rows, {{"logEnabled", false}});
  auto out = sink().rows_of("c");
  ASSERT_EQ(out.size(), 2500u);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(int_field(out[i], "n"), static_cast<std::int64_t>(i + 1));
  bool progressed = false;
  for (auto& p : events_of_kind<monitor::NodeProgress>()) progressed |= p.node_id == "lg" && p.rows_in == 1000;
  EXPECT_TRUE(progressed);
}

TEST_F(LogNode, WithoutOutputOrWithAClosedOneTheNodeCompletes) {
  // No output: rows are consumed and logged, rows_out stays 0.
  auto r = run_session(lane("L", {node("src", "test_rows", {{"rows", numbered(3)}}), node("lg", "log")},
                            {edge("src", "output", "lg", "input")}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().at("lg").rows_in, 3u);
  EXPECT_EQ(r.value().at("lg").rows_out, 0u);

  // The consumer is refused and releases its input: the log stops reading and succeeds.
  r = run_session(lane("L", {node("g", "test_generator", {{"rows", 3000}}), node("lg", "log", Json::object(),
                                                                                  Json{{"props", {{"logEnabled", false}}}}),
                             node("gone", "no_such_kind")},
                       {edge("g", "output", "lg", "input"), edge("lg", "output", "gone", "input")}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Node gone failed: Unsupported node type: no_such_kind");
  bool completed = false;
  for (auto& e : events_of_kind<monitor::NodeCompleted>()) completed |= e.node_id == "lg" && e.stats.rows_out < 3000;
  EXPECT_TRUE(completed);
}

// Messages are held while more rows are queued, yet each still comes once, in row order, before
// the progress that counts its row and before the node completes, also when the rows are more
// than the node holds back at most, each with its own message; a node whose output closes
// publishes the messages of every row it took.
TEST_F(LogNode, EveryMessageComesOnceInOrderBeforeTheProgressCountingIt) {
  run_log(numbered(6000), Json::object());
  std::uint64_t next_row = 1;
  int progresses = 0;
  bool completed = false;
  for (const monitor::MonitorEvent& e : events()) {
    if (const auto* log = std::get_if<monitor::NodeLog>(&e); log && log->node_id == "lg") {
      ASSERT_FALSE(completed);
      ASSERT_EQ(log->message, fmt::format("[probe] {{\"n\":{}}}", next_row));
      ASSERT_EQ(log->row_num, next_row++);
    } else if (const auto* p = std::get_if<monitor::NodeProgress>(&e); p && p->node_id == "lg") {
      EXPECT_EQ(p->rows_in, next_row - 1);
      ++progresses;
    } else if (const auto* c = std::get_if<monitor::NodeCompleted>(&e); c && c->node_id == "lg") {
      completed = true;
    }
  }
  EXPECT_EQ(next_row, 6001u);
  EXPECT_GE(progresses, 1);  // progress is throttled: the first one at least
  EXPECT_TRUE(completed);

  auto r = run_session(lane("L", {node("g", "test_generator", {{"rows", 3000}}), node("lg", "log"), node("gone", "no_such_kind")},
                            {edge("g", "output", "lg", "input"), edge("lg", "output", "gone", "input")}));
  ASSERT_FALSE(r.ok());
  const auto done = node_events<monitor::NodeCompleted>("lg");  // this run's is the second
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(node_events<monitor::NodeLog>("lg").size(), 6000u + done[1].stats.rows_in);
}

TEST_F(LogNode, AMissingSpecFailsTheNode) {
  auto r = run_session(lane("L", {node("src", "test_rows", {{"rows", numbered(1)}}), node("lg", "log", Json::object(), nullptr)},
                            {edge("src", "output", "lg", "input")}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Node lg failed: log lg: spec missing in the plan", 0), 0u) << r.error();
}

}  // namespace
}  // namespace velmora::engine::test
