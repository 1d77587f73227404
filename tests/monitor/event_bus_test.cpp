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

std::shared_ptr<const NodeLogLines> lines_from(std::uint64_t first_row, std::size_t n, std::string level = "info") {
  auto lines = std::make_shared<NodeLogLines>(NodeLog{"r", "l", "show", "Show", std::move(level), 0, "", "panel"});
  for (std::uint64_t row = first_row; row < first_row + n; ++row) {
    lines->add(row, "row " + std::to_string(row));
  }
  return lines;
}

// The events of pushed lines are read one by one, numbered in turn with the events around them,
// each with its own row number and message and the texts the lines share; a filter sees each
// of the pushes it looks at; eviction takes them one at a time, even part of one push.
TEST(EventBus, PushedLinesAreReadAsTheirEvents) {
  EventBus bus;
  bus.push(EdgeFlow{"r", "e", 1});
  bus.push_lines(lines_from(1, 3));
  bus.push(EdgeFlow{"r", "e", 2});
  bus.push_lines(lines_from(4, 2));
  bus.push_lines(lines_from(9, 0));
  const auto all = bus.entries_after(0);
  ASSERT_EQ(all.size(), 7u);
  const std::uint64_t rows[] = {0, 1, 2, 3, 0, 4, 5};
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all[i].seq, i + 1);
    if (rows[i] == 0) {
      EXPECT_TRUE(std::holds_alternative<EdgeFlow>(all[i].event));
      continue;
    }
    const auto& log = std::get<NodeLog>(all[i].event);
    EXPECT_EQ(log.row_num, rows[i]);
    EXPECT_EQ(log.message, "row " + std::to_string(rows[i]));
    EXPECT_EQ(log.run_id + log.lane_id + log.node_id + "|" + log.node_label + log.level + log.target,
              "rlshow|Showinfopanel");
  }
  EXPECT_EQ(all[2].ts_ms, all[3].ts_ms);

  // A filter decides the lines of one push together, by what they share: asked about each push
  // it looks at, it keeps every line of the pushes it accepts, each with its own row and message.
  bus.push_lines(lines_from(6, 2, "warn"));
  bus.push_lines(lines_from(8, 1));
  bus.push_lines(lines_from(9, 2, "warn"));
  std::uint64_t newest = 0;
  std::vector<std::string> asked;
  const auto kept = bus.shared_entries_after(3, [&](const MonitorEvent& e) {
    const auto* log = std::get_if<NodeLog>(&e);
    if (log != nullptr) asked.push_back(log->message);
    return log != nullptr && log->level == "warn";
  }, newest);
  EXPECT_EQ(asked, (std::vector<std::string>{"row 3", "row 4", "row 6", "row 8", "row 9"}));
  ASSERT_EQ(kept.size(), 4u);
  const std::uint64_t kept_rows[] = {6, 7, 9, 10};
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto& log = std::get<NodeLog>(*kept[i].event);
    EXPECT_EQ(log.row_num, kept_rows[i]);
    EXPECT_EQ(log.message, "row " + std::to_string(kept_rows[i]));
    EXPECT_EQ(kept[i].seq, i < 2 ? 8 + i : 9 + i);
  }
  EXPECT_EQ(newest, 12u);

  // The ring wraps round in the middle of lines: their oldest events go, the others stay.
  bus.push_lines(lines_from(100, EventBus::kCapacity - 3));
  bus.push_lines(lines_from(20000, 6));
  const auto wrapped = bus.entries_after(0);
  ASSERT_EQ(wrapped.size(), EventBus::kCapacity);
  EXPECT_EQ(wrapped.front().seq, 16u);
  EXPECT_EQ(std::get<NodeLog>(wrapped.front().event).row_num, 103u);
  EXPECT_EQ(std::get<NodeLog>(wrapped.back().event).message, "row 20005");
}

// A reader that comes late, from any point, gets every event still kept from there on, each
// once and in order, when the ring holds single events and pushes of lines of every size: a
// push of one line, pushes that straddle the oldest kept event, a push larger than the ring.
TEST(EventBus, ALateReaderFromAnyPointGetsEveryKeptEventInOrder) {
  EventBus bus;
  // Event k (from 1) is EdgeFlow delta k, or a line with row number k.
  std::uint64_t pushed = 0;
  const std::size_t pushes[] = {0, 1, 3, 0, 4096, 1, 0, 0, 2500, EventBus::kCapacity + 7, 5, 0, 4096, 1, 777, 0};
  for (const std::size_t lines : pushes) {
    if (lines == 0) {
      bus.push(EdgeFlow{"r", "e", ++pushed});
      continue;
    }
    bus.push_lines(lines_from(pushed + 1, lines));
    pushed += lines;
  }
  const std::uint64_t oldest = pushed - EventBus::kCapacity + 1;
  for (const std::uint64_t after : {std::uint64_t{0}, oldest - 2, oldest - 1, oldest, oldest + 776, oldest + 777,
                                    oldest + 778, pushed - 4876, pushed - 4875, pushed - 4874, pushed - 4097, pushed - 1000,
                                    pushed - 780, pushed - 779, pushed - 778, pushed - 777, pushed - 2, pushed - 1,
                                    pushed}) {
    SCOPED_TRACE(after);
    const auto entries = bus.entries_after(after);
    const std::uint64_t first = std::max(after + 1, oldest);
    ASSERT_EQ(entries.size(), pushed + 1 - first);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::uint64_t k = first + i;
      ASSERT_EQ(entries[i].seq, k);
      if (const auto* log = std::get_if<NodeLog>(&entries[i].event)) {
        ASSERT_EQ(log->row_num, k);
        ASSERT_EQ(log->message, "row " + std::to_string(k));
      } else {
        ASSERT_EQ(std::get<EdgeFlow>(entries[i].event).delta, k);
      }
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

// Published one at a time and as lines, the events reach the bus masked and in order: the
// texts the lines share as well as each message, one with escapes kept as it was.
TEST(PublishEvent, MasksEveryTextMemberBeforeTheBusSeesIt) {
  secrets::register_secret("s3cr3t-value");
  for (const bool as_lines : {false, true}) {
    SCOPED_TRACE(as_lines);
    std::uint64_t before = event_bus().next_seq() - 1;
    const NodeLog log{"bus-mask", "lane", "node", "label s3cr3t-value", "info", 7u,
                      "login \"C:\\new\" with s3cr3t-value failed", "panel s3cr3t-value"};
    if (as_lines) {
      auto lines = std::make_shared<NodeLogLines>(log);
      lines->add(log.row_num, log.message);
      lines->add(8, "s3cr3t-value again");
      publish_log_lines(std::move(lines));
    } else {
      publish_event(log);
      publish_event(NodeLog{log.run_id, log.lane_id, log.node_id, log.node_label, log.level, 8u,
                            "s3cr3t-value again", log.target});
    }
    publish_event(ConnectionError{"bus-mask", "node", "pg", "password=s3cr3t-value rejected"});
    auto entries = event_bus().entries_after(before);
    ASSERT_EQ(entries.size(), 3u);
    for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_EQ(entries[i].seq, entries[i - 1].seq + 1);
    const auto& first = std::get<NodeLog>(entries[0].event);
    EXPECT_EQ(first.message, "login \"C:\\new\" with *** failed");
    EXPECT_EQ(first.node_label, "label ***");
    EXPECT_EQ(first.target, "panel ***");
    EXPECT_EQ(first.row_num, 7u);
    const auto& second = std::get<NodeLog>(entries[1].event);
    EXPECT_EQ(second.message, "*** again");
    EXPECT_EQ(second.node_label, "label ***");
    EXPECT_EQ(second.row_num, 8u);
    EXPECT_EQ(std::get<ConnectionError>(entries[2].event).error, "password=*** rejected");
  }
}

}  // namespace
}  // namespace velmora::monitor
