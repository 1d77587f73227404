// Batches worked on by several threads at once come back in the order they were given, a
// failing row ends its batch after the rows before it, and a stage that goes away while jobs
// are queued or running leaves them nothing dangling.
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/ordered_batch_jobs.h"
#include "engine/runtime_fixture.h"
#include "expr/expr_node_reader.h"
#include "support/eventually.h"

namespace velmora::engine {
namespace {

using OrderedBatches = test::RuntimeFixture;

expr::CompiledExpr compiled(const json::Json& tree) {
  auto node = expr::parse_expr_node(tree);
  EXPECT_TRUE(node.ok()) << json::to_compact(tree);
  return expr::compile_expr(node.ok() ? std::move(node).value() : expr::ExprNode(expr::LiteralNode{}));
}

// Work goes to other threads only with a core to spare beside the stage and its input, and
// expressions that carry nothing from row to row.
TEST(BatchJobsAtOnce, OnlyRowLocalWorkOnSeveralThreads) {
  const json::Json field = json::Json::array({"DirectFieldRef", "a"});
  const json::Json upper = json::Json::array({"FunctionCall", "upper", json::Json::array({field})});
  const json::Json counter =
      json::Json::array({"FunctionCall", "next", json::Json::array({json::Json::array({"Literal", "seq"})})});
  const json::Json clock = json::Json::array({"FunctionCall", "now", json::Json::array()});
  struct Case {
    std::vector<json::Json> exprs;
    std::size_t threads;
    std::size_t expected;
  };
  const Case cases[] = {
      {{field, upper}, 4, 4 * kBatchJobsPerThread},
      {{upper}, 3, 3 * kBatchJobsPerThread},
      {{field, upper}, 2, 0},
      {{field, upper}, 1, 0},
      {{}, 4, 0},
      {{field, counter}, 4, 0},
      {{clock}, 8, 0},
  };
  for (const Case& c : cases) {
    std::vector<expr::CompiledExpr> exprs;
    for (const json::Json& e : c.exprs) exprs.push_back(compiled(e));
    EXPECT_EQ(batch_jobs_at_once(exprs, c.threads), c.expected) << json::to_compact(json::Json(c.exprs)) << " on "
                                                               << c.threads;
  }
}

plan::Row numbered_row(std::int64_t n) {
  plan::Row row;
  row.values.push_back(plan::Value::integer(n));
  return row;
}

// Appends a value made from the row's number, at a cost that differs from row to row, so
// that later batches often finish before earlier ones; throws on the number it is told to.
struct UnevenWork {
  std::int64_t fail_at = -1;
  void operator()(plan::Row& row) {
    const std::int64_t n = row.values[0].as_int();
    if (n == fail_at) throw std::runtime_error("row failed");
    std::uint64_t h = static_cast<std::uint64_t>(n);
    const int rounds = (n / 97) % 7 == 0 ? 20000 : 10;
    for (int i = 0; i < rounds; ++i) h = h * 6364136223846793005ULL + 1442695040888963407ULL;
    row.values.push_back(plan::Value::integer(n * 3));
    row.values.push_back(plan::Value::integer(static_cast<std::int64_t>(h >> 1)));
  }
};

struct Outcome {
  std::vector<std::int64_t> numbers;  // of the rows taken back, in order
  bool computed = true;               // every row taken back carries its value
  std::string failure;
};

// Gives batches of uneven sizes (1 to 256 rows) while there is room, takes back the oldest,
// and stops at a failure, as a stage does.
asio::awaitable<Outcome> give_and_take(std::int64_t rows, std::int64_t fail_at) {
  OrderedBatchJobs<UnevenWork> jobs(runtime::Runtime::current().executor(), UnevenWork{fail_at}, 8);
  Outcome out;
  std::int64_t next = 0;
  std::size_t size = 1;
  while (next < rows || jobs.pending() > 0) {
    while (next < rows && jobs.has_room()) {
      RowBatch batch;
      for (std::size_t i = 0; i < size && next < rows; ++i) batch.push_back(numbered_row(next++));
      size = size * 7 % 257;
      jobs.give(std::move(batch));
    }
    std::shared_ptr<BatchJob> job = co_await jobs.take_oldest();
    for (std::size_t i = 0; i < job->done_rows; ++i) {
      const plan::Row& row = job->rows[i];
      out.numbers.push_back(row.values[0].as_int());
      out.computed = out.computed && row.values.size() == 3 && row.values[1].as_int() == row.values[0].as_int() * 3;
    }
    if (job->failure) {
      try {
        std::rethrow_exception(job->failure);
      } catch (const std::exception& e) {
        out.failure = e.what();
      }
      break;
    }
  }
  co_return out;
}

TEST_F(OrderedBatches, BatchesOfUnevenCostComeBackInTheOrderGiven) {
  const std::int64_t rows = 20000;
  Outcome out = run(give_and_take(rows, -1));
  ASSERT_EQ(out.numbers.size(), static_cast<std::size_t>(rows));
  for (std::int64_t i = 0; i < rows; ++i) ASSERT_EQ(out.numbers[static_cast<std::size_t>(i)], i) << "position " << i;
  EXPECT_TRUE(out.computed);
  EXPECT_EQ(out.failure, "");
}

TEST_F(OrderedBatches, AFailingRowEndsTheRunAfterExactlyTheRowsBeforeIt) {
  // In the first batch, inside a later one, and on the first row of a batch (1 + 7 + 49 rows).
  for (std::int64_t fail_at : {0, 5000, 57}) {
    SCOPED_TRACE(fail_at);
    Outcome out = run(give_and_take(20000, fail_at));
    ASSERT_EQ(out.numbers.size(), static_cast<std::size_t>(fail_at));
    for (std::int64_t i = 0; i < fail_at; ++i) ASSERT_EQ(out.numbers[static_cast<std::size_t>(i)], i);
    EXPECT_TRUE(out.computed);
    EXPECT_EQ(out.failure, "row failed");
  }
}

// Work that holds its thread on the rows numbered -1 until the test lets it go; the test's
// pointers count the copies of the work still alive.
struct HeldWork {
  std::shared_ptr<std::atomic<bool>> released;
  std::shared_ptr<std::atomic<int>> held;
  void operator()(plan::Row& row) {
    if (row.values[0].as_int() == -1) {
      held->fetch_add(1);
      while (!released->load()) std::this_thread::yield();
    }
    row.values.push_back(plan::Value::string(std::string(100, 'x')));
  }
};

asio::awaitable<void> wait_on_held_jobs(HeldWork work, std::shared_ptr<std::atomic<bool>> waiting) {
  OrderedBatchJobs<HeldWork> jobs(runtime::Runtime::current().executor(), work, 6);
  // The oldest batch holds a thread; the others finish behind it.
  for (int b = 0; b < 6; ++b) {
    RowBatch batch;
    for (int i = 0; i < 50; ++i) batch.push_back(numbered_row(b == 0 ? -1 : i));
    jobs.give(std::move(batch));
  }
  // The oldest is taken only once a thread works on it: the stage would work on it itself.
  auto started = velmora::test::eventually_async([held = work.held] { return held->load() == 1; });
  (void)co_await std::move(started);
  waiting->store(true);
  (void)co_await jobs.take_oldest();
}

TEST_F(OrderedBatches, AStageAbortedWithJobsRunningLeavesThemAliveUntilTheyStop) {
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto held = std::make_shared<std::atomic<int>>(0);
  auto waiting = std::make_shared<std::atomic<bool>>(false);
  HeldWork work{released, held};
  auto handle = runtime::spawn_on<void>(rt.executor(), wait_on_held_jobs(work, waiting));
  ASSERT_TRUE(velmora::test::eventually([&] { return waiting->load() && held->load() == 1; }));
  handle.abort();
  ASSERT_TRUE(velmora::test::eventually([&] { return handle.is_finished(); }));
  EXPECT_TRUE(handle.wait().is_cancelled());
  // The held job still has the work and its batch: let it go, and it stops at its next row;
  // then nothing holds a copy of the work any more.
  released->store(true);
  work = HeldWork{};
  EXPECT_TRUE(velmora::test::eventually([&] { return released.use_count() == 1; }));
  EXPECT_EQ(held->load(), 1);
}

}  // namespace
}  // namespace velmora::engine
