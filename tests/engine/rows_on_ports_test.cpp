/*
 * Checks how rows travel between nodes over port channels, and how a node picks its main ports.
 * Numbered rows are sent through routed sends, a fan-out, a drain or a batch writer, then
 * collected and compared by number, so a lost, doubled or reordered row shows up. Collecting ends
 * only at end of input, so the senders of a channel must be released before a test waits for its
 * rows. The last tests run without a runtime and cover the choice of main input and output and the
 * reading of port ids from a node's config.
 */
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/fan_out.h"
#include "engine/main_ports.h"
#include "engine/node_kit.h"
#include "engine/port_channel.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "engine/send_routed_rows.h"
#include "engine/runtime_fixture.h"

namespace velmora::engine {
namespace {

using plan::Row;
using plan::Value;

Row make_row(std::int64_t n) {
  Row r = plan::new_empty_row();
  plan::put_row_field(r, "n", Value::integer(n));
  return r;
}

// Reads the first value of each row, so it must only be given rows that still hold their values,
// not rows that were moved from.
std::vector<std::int64_t> numbers(const std::vector<Row>& rows) {
  std::vector<std::int64_t> out;
  for (const auto& r : rows) out.push_back(r.values.at(0).as_int());
  return out;
}

// Returns only when receive yields no row, which needs every sender of the channel gone. Awaiting
// it while the caller still holds a sender would wait forever.
asio::awaitable<std::vector<Row>> collect(PortReceiver rx) {
  std::vector<Row> rows;
  while (true) {
    auto next = rx.receive();
    std::optional<Row> row = co_await std::move(next);
    if (!row) break;
    rows.push_back(std::move(*row));
  }
  co_return rows;
}

using RowsOnPorts = test::RuntimeFixture;

TEST_F(RowsOnPorts, RoutedRowsGoAsOneBatchPerRunAndAreCounted) {
  run([]() -> asio::awaitable<void> {
    auto out0 = PortChannel::create(port_capacity);
    auto out1 = PortChannel::create(port_capacity);
    std::vector<PortSender> senders;
    senders.push_back(std::move(out0.first));
    senders.push_back(std::move(out1.first));
    std::vector<std::pair<std::size_t, Row>> buffer;
    // Three runs go to existing outputs: rows 1 and 2 to output 0, row 3 to output 1, row 4 to
    // output 0 again. Position 2 has no sender, so row 5 is dropped: it is neither counted nor
    // reported as a closed output.
    for (auto [pos, n] : std::vector<std::pair<std::size_t, int>>{{0, 1}, {0, 2}, {1, 3}, {0, 4}, {2, 5}}) {
      buffer.emplace_back(pos, make_row(n));
    }
    auto send = send_routed_rows<Row>(buffer, senders);
    RoutedSendResult result = co_await std::move(send);
    EXPECT_EQ(result.counts, (std::vector<std::uint64_t>{3, 1}));
    EXPECT_FALSE(result.any_closed);
    EXPECT_TRUE(buffer.empty());
    // The buffer comes back empty but with room for at least 64 rows, so a caller can fill it
    // again.
    EXPECT_GE(buffer.capacity(), 64u);
    // Both channels lose their last sender here; without this the two collects below would not
    // end.
    senders.clear();
    auto rows0 = co_await collect(std::move(out0.second));
    auto rows1 = co_await collect(std::move(out1.second));
    EXPECT_EQ(numbers(rows0), (std::vector<std::int64_t>{1, 2, 4}));
    EXPECT_EQ(numbers(rows1), (std::vector<std::int64_t>{3}));
  }());
}

TEST_F(RowsOnPorts, ClosedOutputIsReportedAndLaterRunsStillGo) {
  run([]() -> asio::awaitable<void> {
    auto out0 = PortChannel::create(port_capacity);
    auto out1 = PortChannel::create(port_capacity);
    // The receiver goes before anything is sent, so the row for output 0 cannot be delivered and
    // its count stays 0. Output 1 keeps its receiver and still gets its row from the later run.
    out0.second.release();
    std::vector<PortSender> senders;
    senders.push_back(std::move(out0.first));
    senders.push_back(std::move(out1.first));
    std::vector<std::pair<std::size_t, Row>> buffer;
    buffer.emplace_back(0, make_row(1));
    buffer.emplace_back(1, make_row(2));
    auto send = send_routed_rows<Row>(buffer, senders);
    RoutedSendResult result = co_await std::move(send);
    EXPECT_TRUE(result.any_closed);
    EXPECT_EQ(result.counts, (std::vector<std::uint64_t>{0, 1}));
  }());
}

TEST_F(RowsOnPorts, FanOutKeepsFeedingLiveEdgesAndPassesTheEnd) {
  run([]() -> asio::awaitable<void> {
    auto input = PortChannel::create(port_capacity);
    auto e1 = PortChannel::create(port_capacity);
    auto e2 = PortChannel::create(port_capacity);
    auto e3 = PortChannel::create(10);  // small: the fan-out has to wait on it
    e2.second.release();                // the middle edge's node is gone
    std::vector<PortSender> edges;
    edges.push_back(std::move(e1.first));
    edges.push_back(std::move(e2.first));
    edges.push_back(std::move(e3.first));
    auto fan = runtime::spawn(forward_rows<Row>(std::move(input.second), std::move(edges)));
    // Both collectors must run before the rows are sent. The third edge holds only 10 of the 150
    // rows, so the fan-out can finish only while someone reads that edge.
    auto c1 = runtime::spawn(collect(std::move(e1.second)));
    auto c3 = runtime::spawn(collect(std::move(e3.second)));
    RowBatch batch;
    for (int i = 0; i < 150; ++i) batch.push_back(make_row(i));
    EXPECT_EQ(co_await send_batch(std::move(batch), input.first), SendStatus::sent);
    input.first.release();  // end of input reaches both downstream inputs through the fan-out
    auto rows1 = (co_await c1.join()).value();
    auto rows3 = (co_await c3.join()).value();
    // The closed middle edge does not make the fan-out task fail.
    EXPECT_TRUE((co_await fan.join()).ok());
    std::vector<std::int64_t> expected;
    for (int i = 0; i < 150; ++i) expected.push_back(i);
    EXPECT_EQ(numbers(rows1), expected);
    EXPECT_EQ(numbers(rows3), expected);
    // The expectations above do not stop the test, so the guard keeps an empty result from being
    // indexed.
    if (!rows1.empty() && !rows3.empty()) EXPECT_EQ(rows1[0].schema, rows3[0].schema);  // copies share it
  }());
}

// No receiver is visible to the test, yet a batch of 2500 rows and a single row after it are both
// accepted. For the single send, an empty optional means that no row was handed back.
TEST_F(RowsOnPorts, DrainAcceptsEverything) {
  run([]() -> asio::awaitable<void> {
    PortSender drain = spawn_drain_channel();
    RowBatch batch;
    for (int i = 0; i < 2500; ++i) batch.push_back(make_row(i));
    EXPECT_EQ(co_await send_batch(std::move(batch), drain), SendStatus::sent);
    EXPECT_EQ(co_await drain.send(make_row(1)), std::nullopt);
  }());
}

// Rows of a caller's batch passed to a writer: a port that is read gets them moved over, in
// order; a drain only counts them and leaves them where they are. Either way the counts, when
// the writer is full and what each flush delivers are those of rows pushed.
TEST_F(RowsOnPorts, PassedRowsAreCountedAsPushedOnesWhetherOrNotTheyMove) {
  run([]() -> asio::awaitable<void> {
    for (const bool drain : {false, true}) {
      SCOPED_TRACE(drain ? "drain" : "channel");
      auto channel = PortChannel::create(port_capacity);
      PortSender port = drain ? spawn_drain_channel() : std::move(channel.first);
      // With a limit of 3 the writer is full after every third row, so seven rows give two flushes
      // inside the loop and leave one row held.
      RowBatchWriter writer(port, 3);
      RowBatch batch;
      for (int i = 0; i < 7; ++i) batch.push_back(make_row(i));
      std::vector<std::uint64_t> delivered;
      std::vector<std::size_t> held;
      // Rows are passed by reference, because the test looks afterwards at what the batch itself
      // still holds.
      for (Row& row : batch) {
        EXPECT_TRUE(writer.pass(row));
        held.push_back(writer.held());
        if (writer.full()) {
          EXPECT_TRUE(co_await writer.flush());
          delivered.push_back(writer.delivered());
        }
      }
      // Delivers the seventh row, which never filled the writer; the delivered total goes from 6
      // to 7.
      EXPECT_TRUE(co_await writer.flush());
      delivered.push_back(writer.delivered());
      EXPECT_EQ(held, (std::vector<std::size_t>{1, 2, 3, 1, 2, 3, 1}));
      EXPECT_EQ(delivered, (std::vector<std::uint64_t>{3, 6, 7}));
      EXPECT_EQ(writer.handed(), 7u);
      EXPECT_EQ(writer.held(), 0u);
      // What each batch row still holds: its number when left in place, nothing when moved.
      std::vector<std::size_t> left;
      for (const Row& row : batch) left.push_back(row.values.size());
      // Each row was made with one value, so a size of 1 means it stayed in place and 0 means its
      // values were moved out.
      EXPECT_EQ(left, std::vector<std::size_t>(7, drain ? 1 : 0));
      if (!drain) {
        // Ends the input so that collect can return.
        port.release();
        auto rows = co_await collect(std::move(channel.second));
        EXPECT_EQ(numbers(rows), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6}));
      } else if (left == std::vector<std::size_t>(7, 1)) {
        // Reached only when every row still has its value, since numbers reads the first one
        // without checking.
        EXPECT_EQ(numbers(batch), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6}));
      }
    }
  }());
}

// The name "output" is preferred, then a port other than "catch" and "reject". Those two are taken
// only when nothing else is left, and with both present either choice is accepted, so the test
// does not depend on the map's order.
TEST(MainPorts, OutputChoice) {
  struct Case {
    std::vector<std::string> ports;
    std::vector<std::string> allowed;  // any of these may be chosen; empty: none
  } cases[] = {
      {{"output", "catch"}, {"output"}},
      {{"reject", "errors"}, {"errors"}},
      {{"catch", "x", "reject"}, {"x"}},
      {{"catch"}, {"catch"}},
      {{"catch", "reject"}, {"catch", "reject"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    plan::NameMap<std::string> ports;
    for (const auto& p : c.ports) ports.emplace(p, p);
    std::optional<std::string> taken = take_main_output(ports);
    if (c.allowed.empty()) {
      EXPECT_EQ(taken, std::nullopt);
      continue;
    }
    ASSERT_TRUE(taken.has_value());
    EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), *taken), c.allowed.end()) << *taken;
    // Taking a port also removes it from the map, so what remains are the other ports.
    EXPECT_FALSE(ports.contains(*taken));
    EXPECT_EQ(ports.size(), c.ports.size() - 1);
  }
}

// The three calls share one map and depend on their order: the first removes "input", the second
// takes "lookup" as the only port left, and the third finds the map empty.
TEST(MainPorts, InputChoice) {
  plan::NameMap<int> inputs{{"input", 1}, {"lookup", 2}};
  EXPECT_EQ(take_main_input(inputs), std::optional<int>(1));
  EXPECT_TRUE(inputs.contains("lookup"));
  EXPECT_EQ(take_main_input(inputs), std::optional<int>(2));  // a lone other port
  EXPECT_EQ(take_main_input(inputs), std::nullopt);
}

TEST(MainPorts, PortListsOfConfig) {
  auto config = json::Json::parse(
      R"({"outputs": [{"output_id": "a"}, {"name": "x"}, {"output_id": 5}, {"output_id": "b"}, 7],
          "lookups": [{"input_id": "l1"}, {"input_id": null}]})");
  // Entries without a string id are skipped rather than ending the list: the one with only a name,
  // the one with the number 5 and the bare 7 are passed over, and "b" after them is still found.
  EXPECT_EQ(list_output_ids(config), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(list_lookup_input_ids(config), (std::vector<std::string>{"l1"}));
  EXPECT_TRUE(list_output_ids(json::Json::object()).empty());
  // An object in place of the list gives no ids, even though it has an output_id itself.
  EXPECT_TRUE(list_output_ids(json::Json::parse(R"({"outputs": {"output_id": "a"}})")).empty());
  EXPECT_TRUE(list_lookup_input_ids(json::Json::array()).empty());

  // The config and its entries may each be written as an array of member values.
  auto arrays = json::Json::parse(
      R"(["main", [["l1", "L", "left", []], {"input_id": "l2"}], [["a", "A", null, []], {"output_id": "b"}, [5], []], [], []])");
  // In the array form the lookups stand at index 1 and the outputs at index 2, and an entry
  // written as an array has its id first. Object and array entries may be mixed; [5] and the empty
  // entry give no id.
  EXPECT_EQ(list_output_ids(arrays), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(list_lookup_input_ids(arrays), (std::vector<std::string>{"l1", "l2"}));
  EXPECT_TRUE(list_output_ids(json::Json::parse(R"(["main", [], {"output_id": "a"}, [], []])")).empty());
}

}  // namespace
}  // namespace velmora::engine
