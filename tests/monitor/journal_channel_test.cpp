#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "monitor/journal_channel.h"
#include "monitor/node_log_lines.h"

namespace velmora::monitor {
namespace {

// A sender faster than its receiver never gets more than the capacity ahead of it, and every
// item still arrives once, in the order sent, after the sender ends: items sent one at a time,
// and in batches smaller and larger than the queue (which go in parts). The receiver hands each
// take back as the room of the next, which must not bring its items back.
TEST(JournalChannelBound, AFullQueueHoldsTheSenderAndKeepsTheOrder) {
  constexpr std::size_t kCapacity = 4;
  constexpr std::uint64_t kItems = 2000;
  for (const std::size_t batch : {std::size_t{0}, std::size_t{3}, std::size_t{7}}) {
    SCOPED_TRACE(batch);
    auto [sender, receiver] = JournalChannel::create(kCapacity);
    std::thread producer([s = std::move(sender), batch]() mutable {
      std::vector<JournalItem> items;
      for (std::uint64_t i = 0; i < kItems; ++i) {
        if (batch == 0) {
          ASSERT_TRUE(s.send(JournalItem{nullptr, i}));
          continue;
        }
        items.push_back(JournalItem{nullptr, i});
        if (items.size() == batch || i + 1 == kItems) {
          ASSERT_TRUE(s.send_all(items));
          items.clear();
        }
      }
      s.close();
    });
    std::vector<std::uint64_t> seen;
    std::size_t largest_take = 0;
    std::vector<JournalItem> items;  // handed back each time, as the journal's writer does
    for (;;) {
      items = receiver.receive_all(std::move(items));
      if (items.empty()) break;
      largest_take = std::max(largest_take, items.size());
      for (const JournalItem& item : items) seen.push_back(item.ts_ms);
    }
    producer.join();
    ASSERT_EQ(seen.size(), kItems);
    for (std::uint64_t i = 0; i < kItems; ++i) ASSERT_EQ(seen[i], i);
    EXPECT_LE(largest_take, kCapacity);
  }
}

// A lingering receiver takes what came once its time is up, is woken before that by half a
// queue of events (only that can end a wait of an hour) and by the end of the sender, and gets
// every item once, in order.
TEST(JournalChannelBound, ALingeringReceiverWakesForHalfAQueueOrTheEnd) {
  auto [sender, receiver] = JournalChannel::create(8);
  auto stamps = [](const std::vector<JournalItem>& items) {
    std::vector<std::uint64_t> out;
    for (const JournalItem& item : items) out.push_back(item.ts_ms);
    return out;
  };
  ASSERT_TRUE(sender.send(JournalItem{nullptr, 1}));
  EXPECT_EQ(stamps(receiver.receive_lingering(std::chrono::milliseconds(1))), std::vector<std::uint64_t>{1});
  std::thread half([&sender] {
    for (std::uint64_t i = 2; i <= 5; ++i) ASSERT_TRUE(sender.send(JournalItem{nullptr, i}));
  });
  EXPECT_EQ(stamps(receiver.receive_lingering(std::chrono::hours(1))), (std::vector<std::uint64_t>{2, 3, 4, 5}));
  half.join();
  std::thread last([s = std::move(sender)]() mutable {
    ASSERT_TRUE(s.send(JournalItem{nullptr, 6}));
    s.close();
  });
  EXPECT_EQ(stamps(receiver.receive_lingering(std::chrono::hours(1))), std::vector<std::uint64_t>{6});
  last.join();
  EXPECT_TRUE(receiver.receive_lingering(std::chrono::hours(1)).empty());
}

// Taking what is queued never waits: nothing when the queue is empty, else every item in order,
// and a sender held by a full queue is let go.
TEST(JournalChannelBound, TakingTheQueuedItemsDoesNotWait) {
  auto [sender, receiver] = JournalChannel::create(2);
  EXPECT_TRUE(receiver.take_queued().empty());
  std::vector<JournalItem> items{{nullptr, 1}, {nullptr, 2}, {nullptr, 3}};
  std::thread producer([&] { EXPECT_TRUE(sender.send_all(items)); });  // waits for room for the third
  std::vector<std::uint64_t> seen;
  while (seen.size() < 3) {
    for (const JournalItem& item : receiver.take_queued()) seen.push_back(item.ts_ms);
    std::this_thread::yield();
  }
  producer.join();
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_TRUE(receiver.take_queued().empty());
}

// A sender waiting for room is let go when the receiver goes away, its item dropped.
TEST(JournalChannelBound, AGoneReceiverReleasesAWaitingSender) {
  auto [sender, receiver] = JournalChannel::create(1);
  ASSERT_TRUE(sender.send(JournalItem{nullptr, 1}));
  std::atomic<bool> answered{false};
  bool second = true;
  std::thread producer([&] {
    second = sender.send(JournalItem{nullptr, 2});
    answered = true;
  });
  EXPECT_FALSE(answered.load());
  { auto gone = std::move(receiver); }
  producer.join();
  EXPECT_FALSE(second);
  EXPECT_FALSE(sender.send(JournalItem{nullptr, 3}));
}

// Lines count as their events toward the bound, so a queue of lines holds no more events than
// one of single events would; lines larger than the whole queue go in alone. Every item still
// arrives once and in order.
TEST(JournalChannelBound, LinesCountAsTheirEvents) {
  constexpr std::size_t kCapacity = 8;
  auto lines_of = [](std::size_t n) {
    auto lines = std::make_shared<NodeLogLines>(NodeLog{});
    for (std::size_t i = 0; i < n; ++i) lines->add(i);
    return std::shared_ptr<const NodeLogLines>(std::move(lines));
  };
  const std::size_t sizes[] = {5, 1, 3, 12, 2, 8, 4, 4, 1};  // lines of that many events; 1: an event
  constexpr std::uint64_t kRounds = 300;
  auto [sender, receiver] = JournalChannel::create(kCapacity);
  std::thread producer([s = std::move(sender), &sizes, &lines_of]() mutable {
    std::uint64_t n = 0;
    for (std::uint64_t round = 0; round < kRounds; ++round) {
      std::vector<JournalItem> items;
      for (const std::size_t size : sizes)
        items.push_back(size == 1 ? JournalItem{nullptr, n++} : JournalItem{nullptr, n++, lines_of(size)});
      ASSERT_TRUE(s.send_all(items));
    }
    s.close();
  });
  // Checked once the producer is joined.
  std::vector<std::pair<std::uint64_t, std::size_t>> seen;  // each item's number and events
  std::size_t most_events = 0;  // in a take of more than one item
  std::vector<JournalItem> items;
  for (;;) {
    items = receiver.receive_all(std::move(items));
    if (items.empty()) break;
    std::size_t events = 0;
    for (const JournalItem& item : items) {
      seen.emplace_back(item.ts_ms, item.lines ? item.lines->size() : 1);
      events += seen.back().second;
    }
    if (items.size() > 1) most_events = std::max(most_events, events);
  }
  producer.join();
  EXPECT_LE(most_events, kCapacity);
  ASSERT_EQ(seen.size(), kRounds * std::size(sizes));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    ASSERT_EQ(seen[i].first, i);
    ASSERT_EQ(seen[i].second, sizes[i % std::size(sizes)]);
  }
}

}  // namespace
}  // namespace velmora::monitor
