#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "base/secrets.h"
#include "monitor/event_bus.h"
#include "support/eventually.h"

namespace velmora::monitor {
namespace {

std::vector<std::uint64_t> seqs(const std::vector<EventBusEntry>& entries) {
  std::vector<std::uint64_t> out;
  for (const auto& e : entries) out.push_back(e.seq);
  return out;
}

TEST(EventBus, NumbersFromOneAndReadsOnlyNewerEntries) {
  EventBus bus;
  for (int i = 0; i < 8; ++i) bus.push(EdgeFlow{"r", "e", static_cast<std::uint64_t>(i)});
  EXPECT_EQ(seqs(bus.entries_after(5)), (std::vector<std::uint64_t>{6, 7, 8}));
  EXPECT_EQ(seqs(bus.entries_after(0)).front(), 1u);
  EXPECT_TRUE(bus.entries_after(8).empty());
  EXPECT_EQ(bus.next_seq(), 9u);
  auto newest = bus.entries_after(7);
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(std::get<EdgeFlow>(newest[0].event).delta, 7u);
  EXPECT_GT(newest[0].ts_ms, 1600000000000u);
}

TEST(EventBus, KeepsTheNewestTenThousand) {
  EventBus bus;
  for (std::uint64_t i = 1; i <= EventBus::kCapacity + 1; ++i) bus.push(EdgeFlow{"r", "e", i});
  auto all = bus.entries_after(0);
  ASSERT_EQ(all.size(), EventBus::kCapacity);
  EXPECT_EQ(all.front().seq, 2u);
  EXPECT_EQ(all.back().seq, 10001u);
  // A reader that fell behind the ring gets what is left, from the oldest kept entry on.
  EXPECT_EQ(bus.entries_after(1).size(), EventBus::kCapacity);
  EXPECT_EQ(bus.entries_after(9999).size(), 2u);
}

// A filtering reader gets only what it keeps, and still learns how far it has read, so that
// the entries it dropped are not looked at again.
TEST(EventBus, FilteredReadSharesOnlyKeptEntriesAndReportsTheNewestSeq) {
  EventBus bus;
  for (std::uint64_t i = 1; i <= 6; ++i) bus.push(EdgeFlow{"r", "e", i});
  auto even = [](const MonitorEvent& e) { return std::get<EdgeFlow>(e).delta % 2 == 0; };
  std::uint64_t newest = 0;
  auto kept = bus.shared_entries_after(2, even, newest);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].seq, 4u);
  EXPECT_EQ(kept[1].seq, 6u);
  EXPECT_EQ(newest, 6u);
  auto none = [](const MonitorEvent&) { return false; };
  newest = 3;
  EXPECT_TRUE(bus.shared_entries_after(3, none, newest).empty());
  EXPECT_EQ(newest, 6u);  // every entry after 3 was looked at and dropped
  newest = 6;
  EXPECT_TRUE(bus.shared_entries_after(6, even, newest).empty());
  EXPECT_EQ(newest, 6u);  // nothing newer: left alone
}

// Once the ring has wrapped round (more than once), reads from any point still give the newest
// entries in order, whether the oldest wanted one lies before or after the wrap.
TEST(EventBus, ReadsInOrderAfterTheRingWrappedRound) {
  EventBus bus;
  constexpr std::uint64_t kPushed = 2 * EventBus::kCapacity + 4321;
  for (std::uint64_t i = 1; i <= kPushed; ++i) bus.push(EdgeFlow{"r", "e", i});
  for (const std::uint64_t after : {std::uint64_t{0}, kPushed - EventBus::kCapacity, kPushed - 5000, kPushed - 4321,
                                    kPushed - 4000, kPushed - 1, kPushed}) {
    SCOPED_TRACE(after);
    const auto entries = bus.entries_after(after);
    const std::uint64_t first = std::max(after + 1, kPushed - EventBus::kCapacity + 1);
    ASSERT_EQ(entries.size(), kPushed + 1 - first);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      ASSERT_EQ(entries[i].seq, first + i);
      ASSERT_EQ(std::get<EdgeFlow>(entries[i].event).delta, first + i);
    }
  }
}

TEST(EventBus, ConcurrentPublishersGetGaplessSequenceNumbers) {
  EventBus bus;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&bus] {
      for (int i = 0; i < 1000; ++i) bus.push(EdgeFlow{"r", "e", 1});
    });
  for (auto& t : threads) t.join();
  auto all = bus.entries_after(0);
  ASSERT_EQ(all.size(), 4000u);
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i].seq, i + 1);
}

TEST(EventBus, WaitForFinalEventReturnsWhenTheRunEnds) {
  EventBus bus;
  bus.push(RunCompleted{"r", RunStats{}, 0});  // seq 1: already seen by a reader at 1
  bus.push(NodeStarted{"r", "l", "n", "N"});
  std::thread publisher([&bus] {
    // Only once the reader waits: the pushes must wake it, not be found before it waits.
    EXPECT_TRUE(velmora::test::eventually([&bus] { return bus.final_event_waiters() == 1; }));
    bus.push(NodeStarted{"r", "l", "n", "N"});  // not final: the wait goes on
    bus.push(RunFailed{"r", "e", 0});
  });
  bus.wait_for_final_event(1, std::chrono::hours(1));  // only the wake-up can end this wait
  publisher.join();
  EXPECT_EQ(bus.next_seq(), 5u);
  bus.wait_for_final_event(3, std::chrono::hours(1));  // seq 4 is final: returns at once
}

// Published one at a time and together, the events reach the bus masked and in order.
TEST(PublishEvent, MasksEveryTextMemberBeforeTheBusSeesIt) {
  secrets::register_secret("s3cr3t-value");
  for (const bool together : {false, true}) {
    SCOPED_TRACE(together);
    std::uint64_t before = event_bus().next_seq() - 1;
    std::vector<PendingEvent> events;
    events.push_back(make_pending_event<NodeLog>("bus-mask", "lane", "node", "label s3cr3t-value", "info", 0u,
                                                 "login with s3cr3t-value failed", "panel s3cr3t-value"));
    events.push_back(make_pending_event<ConnectionError>("bus-mask", "node", "pg", "password=s3cr3t-value rejected"));
    if (together) {
      publish_events(events);
      EXPECT_TRUE(events.empty());
    } else {
      for (PendingEvent& event : events) publish_event(std::move(*event));
    }
    auto entries = event_bus().entries_after(before);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].seq, entries[0].seq + 1);
    const auto& log = std::get<NodeLog>(entries[0].event);
    EXPECT_EQ(log.message, "login with *** failed");
    EXPECT_EQ(log.node_label, "label ***");
    EXPECT_EQ(log.target, "panel ***");
    EXPECT_EQ(std::get<ConnectionError>(entries[1].event).error, "password=*** rejected");
  }
}

}  // namespace
}  // namespace velmora::monitor
