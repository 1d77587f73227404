#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/port_channel.h"
#include "engine/row_batch_handoff.h"
#include "engine/runtime_fixture.h"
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

}  // namespace
}  // namespace velmora::engine
