#pragma once
// Small node kinds and helpers for the engine suites. The kinds are registered from here
// only: production code never sees them.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/lane_session.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "engine/termination_token.h"
#include "base/json.h"
#include "monitor/event_bus.h"
#include "plan/plan.h"
#include "plan/row.h"
#include "support/eventually.h"

namespace velmora::engine::test {

// Kinds (config members in brackets):
//   test_generator  sends [rows] rows {n: 1..rows}; then fails with [fail] when given;
//                   fails its first [fail_attempts] attempts before sending anything
//   test_rows       sends one row per object of [rows], its members as fields in member
//                   order (values read by value_from_json)
//   test_collector  reads every input port to its end and keeps the rows
//   test_failer     reads its main input to the end, waits for the end of node [wait_for]
//                   when given, then fails with [message]
//   test_sleeper    waits [seconds] (default an hour), then succeeds
//   test_crasher    throws [message]
//   test_waiter     forwards its input, ends its output, then waits for the completion of
//                   every node downstream of it and keeps the failed ids
//   test_aborter    reads its input to the end, then aborts the lane with [reason]
void register_test_kinds();

// Rows kept per node id by the collector, and the failed ids seen by waiters.
struct TestSink {
  std::mutex mutex;
  std::map<std::string, std::vector<plan::Row>> rows;
  std::map<std::string, std::vector<std::string>> failed_downstream;
  std::map<std::string, int> attempts;
  void clear();
  std::vector<plan::Row> rows_of(const std::string& node_id);
};
TestSink& sink();

plan::NodePlan node(std::string id, std::string type, json::Json config = json::Json::object(),
                    json::Json spec = json::Json::object());
plan::EdgePlan edge(std::string source, std::string source_port, std::string target, std::string target_port);
plan::LanePlan lane(std::string id, std::vector<plan::NodePlan> nodes, std::vector<plan::EdgePlan> edges = {});

std::string text_field(const plan::Row& row, std::string_view name);
// Field names and value texts of a row: "price=2,qty=3,total=6".
std::string describe_row(const plan::Row& row);
std::int64_t int_field(const plan::Row& row, std::string_view name);

// Runs the body on the runtime and waits at most `limit`: a body that has not ended by then
// is a hang, and the test binary stops with a message rather than waiting for ever.
using ::velmora::test::fail_hung_test;
using ::velmora::test::run_bounded;
// Polls a condition until it holds or the deadline passes (support/eventually.h).
using ::velmora::test::eventually;

// Events published from `after_seq` on, and the bus's next sequence number now.
std::uint64_t bus_mark();
std::vector<monitor::MonitorEvent> events_since(std::uint64_t mark);
template <class E>
std::vector<E> events_of(const std::vector<monitor::MonitorEvent>& events) {
  std::vector<E> out;
  for (const auto& e : events) {
    if (auto* p = std::get_if<E>(&e)) out.push_back(*p);
  }
  return out;
}

TerminationToken new_token();

}  // namespace velmora::engine::test
