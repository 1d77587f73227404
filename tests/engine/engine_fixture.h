/*
 * Sets up engine tests so that each sees only what its own run produced. SetUp clears the shared
 * sink and notes the bus position; events() later reads from that position and keeps the entries
 * with this run's id. A derived fixture that overrides SetUp has to call this one first.
 */
#pragma once
// A runtime, a token and the events of one test's run.
#include <gtest/gtest.h>

#include "engine/lane_session.h"
#include "engine_test_kit.h"

namespace velmora::engine::test {

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_test_kinds();
    sink().clear();
    mark_ = bus_mark();
    run_id_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  Result<SessionNodeStats> run_session(plan::LanePlan l) {
    return run_bounded(rt_, run_lane_session(run_id_, std::move(l), LaneBridgeEnds{}, token_));
  }

  // This test's events (other runs of the process are left out).
  std::vector<monitor::MonitorEvent> events() {
    std::vector<monitor::MonitorEvent> mine;
    for (auto& e : events_since(mark_)) {
      // Event types differ in their run id: a string, an optional one or none. Events without the
      // member are dropped, and an unset optional can't match a test name.
      bool same_run = std::visit(
          [&](const auto& payload) {
            if constexpr (requires { payload.run_id; }) {
              if constexpr (std::is_same_v<std::decay_t<decltype(payload.run_id)>, std::string>) {
                return payload.run_id == run_id_;
              } else {
                return payload.run_id.value_or("") == run_id_;
              }
            } else {
              return false;
            }
          },
          e);
      if (same_run) mine.push_back(std::move(e));
    }
    return mine;
  }

  template <class E>
  std::vector<E> events_of_kind() {
    return events_of<E>(events());
  }

  // This test's events of one kind published by one node.
  template <class E>
  std::vector<E> node_events(const std::string& node_id) {
    std::vector<E> out;
    for (E& e : events_of_kind<E>()) {
      if (e.node_id == node_id) out.push_back(std::move(e));
    }
    return out;
  }

  runtime::Runtime rt_{4};
  TerminationToken token_ = new_token();
  std::uint64_t mark_ = 0;
  std::string run_id_;
};

// Nests the options under one key: {"maxRunSec": "1"} becomes {"advanced": {"maxRunSec": "1"}}.
inline json::Json advanced(json::Json options) { return json::Json{{"advanced", std::move(options)}}; }

}  // namespace velmora::engine::test
