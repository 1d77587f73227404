#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/port_channel.h"
#include "engine/row_batch_handoff.h"
#include "engine/runtime_fixture.h"
#include "expr/sequence_hook.h"
#include "runtime/serial_executor.h"
#include "support/eventually.h"

namespace velmora::engine {
namespace {

using RowHandoffs = test::RuntimeFixture;

// A batch the producer thread hands over does not wake the waiting consumer by itself (the
// two would trade threads on every batch); the producer ending hands every row over, and the
// delivered count and hook follow each batch the output took.
TEST_F(RowHandoffs, ABatchWaitsForMoreOrTheEndBeforeItWakesTheConsumer) {
  struct Seen {
    bool waiting_after_batch = false;
    std::vector<std::uint64_t> hooked;
    std::uint64_t delivered = 0;
    std::size_t rows = 0;
    std::size_t after_end = 1;
  };
  Seen seen = run([]() -> asio::awaitable<Seen> {
    Seen seen;
    auto ends = PortChannel::create(port_capacity);
    PortSender tx = std::move(ends.first);
    PortReceiver rx = std::move(ends.second);
    RowBatchHandoff handoff(tx, [&seen](std::uint64_t delivered) { seen.hooked.push_back(delivered); });
    std::thread producer([&] {
      // The test's own sender only watches the consumer; it goes once the handoff has ended.
      struct ReleaseOnExit {
        PortSender& tx;
        ~ReleaseOnExit() { tx.release(); }
      } release_on_exit{tx};
      ASSERT_TRUE(velmora::test::eventually([&] { return tx.receiver_waiting(); }));
      for (std::size_t i = 0; i < RowBatchHandoff::kBatchRows; ++i) ASSERT_TRUE(handoff.push(plan::new_empty_row()));
      seen.waiting_after_batch = tx.receiver_waiting();
      ASSERT_TRUE(handoff.push(plan::new_empty_row()));
      ASSERT_TRUE(handoff.flush());
      seen.delivered = handoff.delivered();
      handoff.finish();
    });
    std::vector<plan::Row> rows;
    while (co_await rx.receive_many(rows, port_capacity) > 0) {
    }
    producer.join();
    seen.rows = rows.size();
    seen.after_end = co_await rx.receive_many(rows, port_capacity);
    co_return seen;
  }());
  EXPECT_TRUE(seen.waiting_after_batch);
  EXPECT_EQ(seen.rows, RowBatchHandoff::kBatchRows + 1);
  EXPECT_EQ(seen.after_end, 0u);
  EXPECT_EQ(seen.delivered, RowBatchHandoff::kBatchRows + 1);
  EXPECT_EQ(seen.hooked, (std::vector<std::uint64_t>{RowBatchHandoff::kBatchRows, RowBatchHandoff::kBatchRows + 1}));
}


struct NoCounters final : expr::SequenceFunctions {
  plan::Value call(std::string_view, const std::vector<plan::Value>&) override { return plan::Value(); }
};

// What a consumer on a lane's serial executor saw of the batches a producer thread handed it.
struct Consumed {
  std::vector<std::int64_t> numbers;        // every row's number, in arrival order
  std::size_t batches_on_producer = 0;      // receipts that ran on the producer's thread
  std::size_t batches_with_counters = 0;    // receipts that saw some counters installed
};

// A producer thread, with its own counters installed, hands `rows` numbered rows through a
// handoff into a channel of `capacity` read by a task on a serial executor.
Consumed hand_numbered_rows(runtime::Runtime& rt, std::size_t capacity, std::int64_t rows) {
  auto ends = PortChannel::create(capacity);
  PortReceiver rx = std::move(ends.second);
  auto consumed = std::make_shared<Consumed>();
  std::atomic<std::thread::id> producer_id{};
  auto consumer = runtime::spawn_on_strand(
      runtime::make_serial_executor(rt.executor()),
      [](PortReceiver rx, std::shared_ptr<Consumed> seen, std::atomic<std::thread::id>* producer) -> asio::awaitable<void> {
        std::vector<plan::Row> batch;
        while (co_await rx.receive_many(batch, kRowBatch) > 0) {
          if (std::this_thread::get_id() == producer->load()) ++seen->batches_on_producer;
          if (expr::current_sequence_functions() != nullptr) ++seen->batches_with_counters;
          for (const plan::Row& row : batch) seen->numbers.push_back(row.values.at(0).as_int());
          batch.clear();
        }
      }(std::move(rx), consumed, &producer_id));
  {
    PortSender tx = std::move(ends.first);
    std::thread producer([&] {
      producer_id = std::this_thread::get_id();
      NoCounters counters;
      expr::SequenceHookScope own(&counters);
      RowBatchHandoff handoff(tx);
      tx.release();
      plan::RowSchemaPtr schema = plan::build_row_schema({"n"});
      for (std::int64_t i = 0; i < rows; ++i) {
        plan::Row& row = handoff.add_row(schema);
        row.values.push_back(plan::Value::integer(i));
        if (!handoff.send_if_full()) return;
      }
      handoff.flush();
      handoff.finish();
    });
    producer.join();
  }
  EXPECT_TRUE(velmora::test::eventually([&] { return consumer.is_finished(); }));
  return *consumed;
}

// The lane's work that a batch wakes runs on the producer's thread, where the rows were just
// made, and without the producer's counters; every row arrives once, in order.
TEST_F(RowHandoffs, TheLaneWorkABatchWakesRunsOnTheProducersThreadWithoutItsCounters) {
  constexpr std::int64_t kRows = 20 * RowBatchHandoff::kBatchRows + 7;
  Consumed seen = hand_numbered_rows(rt, port_capacity, kRows);
  ASSERT_EQ(seen.numbers.size(), static_cast<std::size_t>(kRows));
  for (std::int64_t i = 0; i < kRows; ++i) ASSERT_EQ(seen.numbers[i], i);
  EXPECT_GT(seen.batches_on_producer, 0u);
  EXPECT_EQ(seen.batches_with_counters, 0u);
}

// Through a channel smaller than a batch the producer wakes the consumer and then waits for
// room within one send: the work it holds must go to a worker first, or both wait forever.
TEST_F(RowHandoffs, AProducerThatWaitsForRoomLetsGoOfTheLaneWorkItHolds) {
  constexpr std::int64_t kRows = 3 * RowBatchHandoff::kBatchRows;
  Consumed seen = hand_numbered_rows(rt, 8, kRows);
  ASSERT_EQ(seen.numbers.size(), static_cast<std::size_t>(kRows));
  for (std::int64_t i = 0; i < kRows; ++i) ASSERT_EQ(seen.numbers[i], i);
}

}  // namespace
}  // namespace velmora::engine
