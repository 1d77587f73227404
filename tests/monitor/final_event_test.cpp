// A run whose engine task dies still ends with RunFailed, so the pusher never waits for ever.
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "runtime/task.h"
#include "monitor/event_bus.h"
#include "cli/run_driver.h"

namespace velmora::monitor {
namespace {

// The co_return after the throw is never reached, yet it makes the function a coroutine. The call
// that builds the argument of run_to_final_event therefore only creates the task, and the
// exception comes when the task runs.
asio::awaitable<void> crashing_engine() {
  throw std::runtime_error("boom");
  co_return;
}

asio::awaitable<void> finishing_engine() {
  publish_event(RunCompleted{"r-final-ok", {}, 0});
  co_return;
}

std::vector<EventBusEntry> events_since(std::uint64_t mark, const std::string& run_id) {
  std::vector<EventBusEntry> mine;
  for (EventBusEntry& e : event_bus().entries_after(mark)) {
    // One lambda serves every event kind because each has a run_id that compares with a string; an
    // empty optional one equals no string, so it is left out.
    bool ours = std::visit([&](const auto& event) { return event.run_id == run_id; }, e.event);
    if (ours) mine.push_back(std::move(e));
  }
  return mine;
}

TEST(RunToFinalEvent, ACrashedEngineTaskEndsTheRunWithRunFailed) {
  runtime::Runtime rt(2);
  // The mark is one below the next number, so the first event published from here on counts as
  // after it: with 8 next, the mark is 7.
  std::uint64_t mark = event_bus().next_seq() - 1;
  runtime::block_on(rt, cli::run_to_final_event("r-final-crash", crashing_engine()));
  auto events = events_since(mark, "r-final-crash");
  ASSERT_EQ(events.size(), 1u);
  const auto* failed = std::get_if<RunFailed>(&events[0].event);
  ASSERT_NE(failed, nullptr);
  EXPECT_THAT(failed->error, testing::StartsWith("engine task failed: task "));
  EXPECT_THAT(failed->error, testing::HasSubstr("boom"));
}

TEST(RunToFinalEvent, AnEngineThatEndsNormallyAddsNothing) {
  runtime::Runtime rt(2);
  std::uint64_t mark = event_bus().next_seq() - 1;
  runtime::block_on(rt, cli::run_to_final_event("r-final-ok", finishing_engine()));
  auto events = events_since(mark, "r-final-ok");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<RunCompleted>(events[0].event));
}

}  // namespace
}  // namespace velmora::monitor
