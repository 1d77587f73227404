#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/basic_port_channel.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "engine/runtime_fixture.h"
#include "support/eventually.h"

namespace velmora::engine {
namespace {

using namespace std::chrono_literals;
using Channel = BasicPortChannel<int>;

using PortChannels = test::RuntimeFixture;

std::vector<int> iota(int from, int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(from + i);
  return v;
}

asio::awaitable<SendStatus> send_all(Channel::Sender tx, std::vector<int> rows) {
  co_return co_await tx.send_batch(std::move(rows));
}

asio::awaitable<std::vector<int>> drain(Channel::Receiver rx) {
  std::vector<int> got;
  while (auto v = co_await rx.receive()) got.push_back(*v);
  co_return got;
}

// Waits (bounded) until the channel holds n rows.
asio::awaitable<void> until_queued(const Channel::Receiver* rx, std::size_t n) {
  auto queued = velmora::test::eventually_async([rx, n] { return rx->queued() == n; });
  EXPECT_TRUE(co_await std::move(queued)) << n << " rows";
}

// Waits (bounded) until n sends wait for free slots; the end is the sender's or the receiver's.
template <class End>
asio::awaitable<void> until_waiting_sends(const End* end, std::size_t n) {
  auto waiting = velmora::test::eventually_async([end, n] { return end->waiting_sends() == n; });
  EXPECT_TRUE(co_await std::move(waiting)) << n << " sends";
}

TEST_F(PortChannels, EmptyBatchSucceedsEvenWithoutReceiver) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = Channel::create(4);
    rx.release();
    EXPECT_EQ(co_await tx.send_batch(iota(0, 0)), SendStatus::sent);
    EXPECT_EQ(co_await tx.send_batch(iota(1, 1)), SendStatus::port_closed);
    auto closed = co_await tx.send(7);
    EXPECT_TRUE(closed.has_value());
    EXPECT_EQ(closed ? closed->row : -1, 7);  // the row comes back
  }());
}

TEST_F(PortChannels, LargeBatchEntersInWholeChunksOfCapacity) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = Channel::create(1000);
    auto sending = runtime::spawn(send_all(std::move(tx), iota(0, 2500)));
    co_await until_queued(&rx, 1000);
    co_await until_waiting_sends(&rx, 1);
    std::vector<int> got;
    // Freeing one slot is not enough for the next chunk: it needs all 1000.
    co_await rx.receive_many(got, 1);
    EXPECT_EQ(rx.queued(), 999u);
    EXPECT_EQ(rx.waiting_sends(), 1u);
    co_await rx.receive_many(got, 999);
    co_await until_queued(&rx, 1000);
    co_await rx.receive_many(got, 1000);
    co_await until_queued(&rx, 500);  // the last chunk is what was left
    co_await rx.receive_many(got, 1000);
    EXPECT_EQ((co_await sending.join()).value(), SendStatus::sent);
    EXPECT_EQ(co_await rx.receive_many(got, 10), 0u);  // sender gone: end of input
    EXPECT_EQ(got, iota(0, 2500));
  }());
}

TEST_F(PortChannels, ReceiverGoneWakesWaitingBatchWithPortClosed) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = Channel::create(3);
    auto sending = runtime::spawn(send_all(tx, iota(0, 8)));
    co_await until_queued(&rx, 3);
    rx.release();  // queued rows go with it
    EXPECT_EQ((co_await sending.join()).value(), SendStatus::port_closed);
    EXPECT_TRUE(tx.is_closed());
  }());
}

TEST_F(PortChannels, ReservationsAreGrantedInRequestOrder) {
  auto got = run([]() -> asio::awaitable<std::vector<int>> {
    auto [tx, rx] = Channel::create(10);
    EXPECT_EQ(co_await tx.send_batch(iota(0, 8)), SendStatus::sent);
    auto big = runtime::spawn(send_all(tx, iota(100, 5)));    // needs 5 free slots
    co_await until_waiting_sends(&tx, 1);
    auto small = runtime::spawn(send_all(tx, iota(200, 1)));  // would fit now, but queues behind
    co_await until_waiting_sends(&tx, 2);
    EXPECT_FALSE(small.is_finished());
    std::vector<int> got;
    co_await rx.receive_many(got, 3);  // 5 free: the big one enters, the small one still waits
    EXPECT_EQ((co_await big.join()).value(), SendStatus::sent);
    EXPECT_EQ(tx.waiting_sends(), 1u);
    EXPECT_FALSE(small.is_finished());
    co_await rx.receive_many(got, 1);
    EXPECT_EQ((co_await small.join()).value(), SendStatus::sent);
    tx.release();
    auto rest = co_await drain(std::move(rx));
    got.insert(got.end(), rest.begin(), rest.end());
    co_return got;
  }());
  std::vector<int> expected = iota(0, 8);
  for (int v : iota(100, 5)) expected.push_back(v);
  expected.push_back(200);
  EXPECT_EQ(got, expected);
}

TEST_F(PortChannels, CancelledReservationGivesItsPlaceBack) {
  auto got = run([]() -> asio::awaitable<std::vector<int>> {
    auto [tx, rx] = Channel::create(10);
    EXPECT_EQ(co_await tx.send_batch(iota(0, 8)), SendStatus::sent);
    auto big = runtime::spawn(send_all(tx, iota(100, 5)));
    co_await until_waiting_sends(&tx, 1);
    auto small = runtime::spawn(send_all(tx, iota(200, 1)));
    co_await until_waiting_sends(&tx, 2);
    big.abort();
    EXPECT_TRUE((co_await big.join()).is_cancelled());
    // With the head gone the small send fits at once.
    EXPECT_EQ((co_await small.join()).value(), SendStatus::sent);
    tx.release();
    co_return co_await drain(std::move(rx));
  }());
  std::vector<int> expected = iota(0, 8);
  expected.push_back(200);
  EXPECT_EQ(got, expected);
}

TEST_F(PortChannels, CancelledReceiveLosesNoRow) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = Channel::create(4);
    auto r = co_await runtime::race(rx.receive(), runtime::sleep_for(2ms));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(co_await tx.send(5), std::nullopt);
    EXPECT_EQ(co_await rx.receive(), std::optional<int>(5));
  }());
}

TEST_F(PortChannels, ConcurrentBatchesInterleaveOnlyAtChunkBoundaries) {
  auto got = run([]() -> asio::awaitable<std::vector<int>> {
    auto [tx, rx] = Channel::create(10);
    auto a = runtime::spawn(send_all(tx, iota(1000, 25)));
    auto b = runtime::spawn(send_all(tx, iota(2000, 25)));
    tx.release();
    auto got = co_await drain(std::move(rx));
    (void)co_await a.join();
    (void)co_await b.join();
    co_return got;
  }());
  ASSERT_EQ(got.size(), 50u);
  // A switch from one sender to the other may only happen after a whole chunk (10, 10, 5).
  for (std::size_t i = 1; i < got.size(); ++i) {
    if (got[i] / 1000 != got[i - 1] / 1000) {
      int index_in_batch = got[i - 1] % 1000 + 1;
      EXPECT_TRUE(index_in_batch % 10 == 0 || index_in_batch == 25) << "switch after " << got[i - 1];
    }
  }
}

TEST_F(PortChannels, EndOfInputComesAfterQueuedRowsOfTheLastSender) {
  auto got = run([]() -> asio::awaitable<std::vector<int>> {
    auto [tx, rx] = Channel::create(5);
    Channel::Sender second = tx;
    EXPECT_EQ(co_await tx.send_batch(iota(1, 2)), SendStatus::sent);
    tx.release();
    EXPECT_EQ(co_await second.send(3), std::nullopt);
    std::vector<int> got;
    EXPECT_EQ(co_await rx.receive_many(got, 2), 2u);
    second.release();
    EXPECT_EQ(co_await rx.receive_many(got, 2), 1u);
    EXPECT_EQ(co_await rx.receive_many(got, 2), 0u);
    co_return got;
  }());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

// Lists go in whole, single rows join the last list, and a receive takes a whole list, part
// of one or rows of several: the order is the order of the sends throughout, and a buffer
// that already holds rows keeps them in front.
TEST_F(PortChannels, RowsKeepTheirOrderAcrossListsSingleRowsAndPartialTakes) {
  auto got = run([]() -> asio::awaitable<std::vector<int>> {
    auto [tx, rx] = Channel::create(20);
    std::vector<int> list = iota(0, 5);
    EXPECT_EQ(co_await tx.send_rows(list), SendStatus::sent);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(co_await tx.send(5), std::nullopt);
    list = iota(6, 7);
    EXPECT_EQ(co_await tx.send_rows(list), SendStatus::sent);
    EXPECT_EQ(co_await tx.send(13), std::nullopt);
    EXPECT_EQ(rx.queued(), 14u);

    std::vector<int> got;
    EXPECT_EQ(co_await rx.receive_many(got, 3), 3u);  // part of the first list
    EXPECT_EQ(co_await rx.receive_many(got, 4), 4u);  // its rest, the single row and one more
    list.push_back(14);  // the kept list serves again
    list.push_back(15);
    EXPECT_EQ(co_await tx.send_rows(list), SendStatus::sent);
    std::vector<int> whole;
    EXPECT_EQ(co_await rx.receive_many(whole, 100), 9u);
    for (int v : whole) got.push_back(v);
    tx.release();
    EXPECT_EQ(co_await rx.receive_many(got, 100), 0u);
    co_return got;
  }());
  EXPECT_EQ(got, iota(0, 16));
}

// Sends and partial takes in rounds, so that the queue's ring wraps around again and again and
// takes begin, end and cross its end at every offset: the rows come out in the order sent.
// Lists of 16 rows or more go in whole; every other take is into an empty buffer, which takes
// a whole list out, and the others add to a buffer that holds rows.
TEST_F(PortChannels, RowsKeepTheirOrderWhereTheQueueWrapsAround) {
  struct Case {
    std::size_t capacity, sent, taken;  // a round: `sent` rows in one list, then a take of up to `taken`
  };
  const Case cases[] = {{16, 5, 3},   {16, 16, 16}, {16, 3, 2},   {20, 7, 5},  {8, 1, 1},
                        {32, 9, 4},   {64, 20, 7},  {64, 24, 50}, {40, 16, 16}, {100, 30, 45}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("capacity {}, {} sent, {} taken", c.capacity, c.sent, c.taken));
    auto got = run([c]() -> asio::awaitable<std::vector<int>> {
      auto [tx, rx] = Channel::create(c.capacity);
      std::vector<int> got;
      int next = 0;
      for (int round = 0; round < 40; ++round) {
        const std::size_t room = c.capacity - rx.queued();
        std::vector<int> list = iota(next, static_cast<int>(std::min(c.sent, room)));
        next += static_cast<int>(list.size());
        EXPECT_EQ(co_await tx.send_rows(list), SendStatus::sent);
        if (round % 2 == 0) {
          std::vector<int> part;
          EXPECT_GT(co_await rx.receive_many(part, c.taken), 0u);
          EXPECT_LE(part.size(), c.taken);
          got.insert(got.end(), part.begin(), part.end());
        } else {
          EXPECT_GT(co_await rx.receive_many(got, c.taken), 0u);
        }
      }
      tx.release();
      for (std::size_t more = 1; more > 0;) more = co_await rx.receive_many(got, c.taken);
      EXPECT_EQ(static_cast<int>(got.size()), next);
      co_return got;
    }());
    EXPECT_EQ(got, iota(0, static_cast<int>(got.size())));
    EXPECT_GE(got.size(), 40u);
  }
}

TEST_F(PortChannels, BlockingSendFromAPlainThread) {
  auto got = run([]() -> asio::awaitable<std::vector<int>> {
    auto ends = Channel::create(2);
    auto rx = std::move(ends.second);
    std::thread producer([tx = std::move(ends.first)]() mutable {
      for (int i = 0; i < 100; ++i) EXPECT_EQ(tx.send_blocking(i), std::nullopt);
    });
    auto got = co_await drain(std::move(rx));
    producer.join();
    co_return got;
  }());
  EXPECT_EQ(got, iota(0, 100));
}

// A producer thread whose rows stay below the point where they wake the receiver by
// themselves: pausing, or having to wait for room, must still hand them over while the
// producer keeps its sender; a producer waiting for room gets it back while the receiver takes
// rows a few at a time, and no row changes place.
TEST_F(PortChannels, BlockingProducerHandsOverRowsWhenItPausesOrWaits) {
  struct Case {
    std::size_t capacity;
    std::vector<int> lists;  // sizes of the lists sent one after the other
    bool pause;              // the producer says it pauses after the lists
    std::size_t take;        // rows the receiver takes at a time
  } cases[] = {
      {1000, {10}, true, 1000},
      {10, {3, 8}, false, 10},
      {8, {5, 5, 5, 5, 5}, false, 3},
  };
  for (const Case& c : cases) {
    int total = 0;
    for (int n : c.lists) total += n;
    auto got = run([](Case c, int total) -> asio::awaitable<std::vector<int>> {
      auto ends = Channel::create(c.capacity);
      auto rx = std::move(ends.second);
      std::promise<void> done;
      std::thread producer([tx = std::move(ends.first), c, seen = done.get_future()]() mutable {
        int next = 0;
        for (int n : c.lists) {
          std::vector<int> rows = iota(next, n);
          next += n;
          EXPECT_EQ(tx.send_rows_blocking(rows, nullptr), SendStatus::sent);
        }
        if (c.pause) tx.wake_receiver();
        seen.wait();  // the sender lives until the receiver has every row
      });
      std::vector<int> got;
      while (got.size() < static_cast<std::size_t>(total)) {
        auto receive = rx.receive_many(got, c.take);
        auto taken = co_await runtime::with_time_limit(std::move(receive), 5s);
        if (!taken || *taken == 0) break;
      }
      done.set_value();
      producer.join();
      co_return got;
    }(c, total));
    EXPECT_EQ(got, iota(0, total)) << "capacity " << c.capacity;
  }
}

asio::awaitable<void> stuck_body(Channel::Sender out) {
  for (int i = 0;; ++i) (void)co_await out.send(i);
}

TEST_F(PortChannels, TimeLimitDropsBodyBlockedOnFullChannel) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = Channel::create(3);
    bool finished = co_await runtime::with_time_limit(stuck_body(std::move(tx)), 10ms);
    EXPECT_FALSE(finished);
    // The dropped body released its sender: downstream gets the queued rows, then the end.
    auto got = co_await drain(std::move(rx));
    EXPECT_EQ(got, iota(0, 3));
  }());
}

}  // namespace
}  // namespace velmora::engine
