// Rows per second through a chain of port channels with a fan-out, as a lane wires them:
// producer -> A -> relay -> B -> fan-out -> {C1 -> relay -> D -> consumer, C2 -> consumer}.
// "Batched": the producer sends 1000-row batches and relays/consumers take 64 rows per wake-up;
// "SingleRow": every send and receive moves one row. The fan-out always moves 64 rows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/fan_out.h"
#include "engine/port_channel.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace {

using velmora::runtime::block_on;
using velmora::engine::forward_rows;
using velmora::runtime::JoinHandle;
using velmora::engine::PortChannel;
using velmora::engine::PortReceiver;
using velmora::engine::PortSender;
using velmora::runtime::Runtime;
using velmora::engine::RowBatch;
using velmora::runtime::spawn;
using velmora::plan::Row;
using velmora::plan::Value;

// Measures how fast rows get through five channels by counting what arrives at the two ends. For
// each iteration run_chain copies a prepared row set outside the timed region and blocks on
// pipeline, which creates the channels and spawns one task per stage. Each stage owns the sender
// it writes to and stops when its receive yields nothing, so the end of the rows travels down the
// chain stage by stage behind the rows themselves.
constexpr std::size_t receive_limit = 64;

Row sample_row(std::int64_t i) {
  Row r = velmora::plan::new_empty_row();
  velmora::plan::put_row_field(r, "id", Value::integer(i));
  velmora::plan::put_row_field(r, "name", Value::string("customer " + std::to_string(i)));
  velmora::plan::put_row_field(r, "balance", Value::floating(static_cast<double>(i) * 1.25));
  velmora::plan::put_row_field(r, "active", Value::boolean(i % 2 == 0));
  return r;
}

asio::awaitable<void> produce(PortSender out, std::vector<Row> rows, bool batched) {
  if (batched) {
    // Rows are moved out of the vector, and the upper bound is clipped to its size: 2500 rows
    // leave as batches of 1000, 1000 and 500.
    for (std::size_t i = 0; i < rows.size(); i += 1000) {
      RowBatch batch(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(i)),
                     std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), i + 1000))));
      auto send = out.send_batch(std::move(batch));
      (void)co_await std::move(send);
    }
  } else {
    for (auto& row : rows) {
      // The outcome of a send is ignored here and in relay; rows that don't arrive show up in the
      // count check of run_chain.
      auto send = out.send(std::move(row));
      (void)co_await std::move(send);
    }
  }
}

asio::awaitable<void> relay(PortReceiver in, PortSender out, bool batched) {
  if (batched) {
    std::vector<Row> buffer;
    for (;;) {
      auto receive = in.receive_many(buffer, receive_limit);
      // Zero rows means that the channel has ended, not that it is momentarily empty.
      if (co_await std::move(receive) == 0) break;
      auto send = out.send_batch(std::move(buffer));
      (void)co_await std::move(send);
      // The old buffer was moved into the send, so the next receive starts from a new, empty
      // vector.
      buffer = std::vector<Row>();
    }
  } else {
    for (;;) {
      auto receive = in.receive();
      std::optional<Row> row = co_await std::move(receive);
      if (!row) break;
      auto send = out.send(std::move(*row));
      (void)co_await std::move(send);
    }
  }
}

asio::awaitable<std::uint64_t> consume(PortReceiver in, bool batched) {
  std::uint64_t n = 0;
  std::vector<Row> buffer;
  for (;;) {
    if (batched) {
      // Drops the rows counted in the last round but keeps the capacity, so this buffer is reused
      // where relay has to give its own away.
      buffer.clear();
      auto receive = in.receive_many(buffer, receive_limit);
      std::size_t got = co_await std::move(receive);
      if (got == 0) break;
      n += got;
    } else {
      auto receive = in.receive();
      std::optional<Row> row = co_await std::move(receive);
      if (!row) break;
      ++n;
    }
  }
  co_return n;
}

asio::awaitable<std::uint64_t> pipeline(std::vector<Row> rows, bool batched) {
  auto a = PortChannel::create(1000);
  auto b = PortChannel::create(1000);
  auto c1 = PortChannel::create(1000);
  auto c2 = PortChannel::create(1000);
  auto d = PortChannel::create(1000);
  std::vector<PortSender> edges;
  edges.push_back(std::move(c1.first));
  edges.push_back(std::move(c2.first));
  // Only the two consumers' handles are kept. They finish last, after every stage before them has
  // passed on its end, so the other tasks need no join.
  JoinHandle<std::uint64_t> main_end = spawn(consume(std::move(d.second), batched));
  JoinHandle<std::uint64_t> side_end = spawn(consume(std::move(c2.second), batched));
  (void)spawn(relay(std::move(c1.second), std::move(d.first), batched));
  (void)spawn(forward_rows<Row>(std::move(b.second), std::move(edges)));
  (void)spawn(relay(std::move(a.second), std::move(b.first), batched));
  (void)spawn(produce(std::move(a.first), std::move(rows), batched));
  // Both consumers are already running, so waiting for one before the other does not hold up the
  // second.
  auto main_result = co_await main_end.join();
  auto side_result = co_await side_end.join();
  co_return main_result.value() + side_result.value();
}

void run_chain(benchmark::State& state, bool batched) {
  Runtime rt;
  const auto count = static_cast<std::int64_t>(state.range(0));
  std::vector<Row> source;
  for (std::int64_t i = 0; i < count; ++i) source.push_back(sample_row(i));
  for (auto _ : state) {
    state.PauseTiming();
    // The chain moves the rows away, so each iteration needs its own copy, made while the clock is
    // paused.
    std::vector<Row> rows = source;
    state.ResumeTiming();
    std::uint64_t delivered = block_on(rt, pipeline(std::move(rows), batched));
    // The fan-out doubles the rows: 200000 sent must be counted as 400000.
    if (delivered != static_cast<std::uint64_t>(2 * count)) state.SkipWithError("rows lost");
  }
  // Rows per second entering the chain (each reaches both ends of the fan-out).
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_ChainBatched(benchmark::State& state) { run_chain(state, true); }
void BM_ChainSingleRow(benchmark::State& state) { run_chain(state, false); }

// Wall time is used because CPU time of the calling thread would leave out work done on other
// threads.
BENCHMARK(BM_ChainBatched)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChainSingleRow)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
