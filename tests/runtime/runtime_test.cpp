/*
 * Drives the coroutine runtime and the primitives its tasks wait on through their ordinary,
 * cancelled and failing paths. Most tests pass a captureless coroutine lambda to the fixture's
 * run(), and some hand a value back for checks outside the coroutine. Lambda coroutines that are
 * spawned take their state as parameters: those are kept in the coroutine frame, while captures
 * would die with the temporary closure. Where an action must hit a task that is already waiting,
 * the test first polls a waiter count or flag with eventually_async.
 */
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "runtime/async_mutex.h"
#include "runtime/blocking_pool.h"
#include "runtime/join_set.h"
#include "runtime/notify.h"
#include "runtime/oneshot.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "runtime/unbounded_queue.h"
#include "runtime/watch.h"
#include "engine/runtime_fixture.h"
#include "support/eventually.h"

namespace velmora::engine {
namespace {

using namespace std::chrono_literals;

using RuntimeKit = test::RuntimeFixture;
using velmora::test::eventually_async;

asio::awaitable<int> answer() { co_return 42; }
// The sleep makes the throw happen after a suspension, and the by-value message stays alive in the
// frame across it.
asio::awaitable<int> crash(std::string message) {
  co_await runtime::sleep_for(1ms);
  throw std::runtime_error(message);
}
// Ends normally once notified. The by-value pointer keeps the Notify alive for as long as the task
// is suspended on it.
asio::awaitable<void> wait_forever(std::shared_ptr<runtime::Notify> n) { co_await n->notified(); }

// Surrounding blanks are accepted, but zero, a sign, empty text or trailing characters reject the
// whole text: "4x" gives nullopt, not 4.
TEST(WorkerCount, OverrideRule) {
  struct Case {
    const char* text;
    std::optional<std::size_t> expected;
  } cases[] = {{"3", 3}, {" 12 ", 12}, {"0", std::nullopt}, {"-2", std::nullopt},
               {"x", std::nullopt}, {"", std::nullopt}, {"4x", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(runtime::parse_worker_count(c.text), c.expected) << c.text;
}

// A peer that closes its end never kills the process: once a runtime is up, a write to a closed
// connection is an EPIPE error for its writer. (In a child process, so that a process killed by
// SIGPIPE is a failure of this test alone.)
TEST(RuntimeStartUpDeathTest, AWriteToAClosedPeerIsAnErrorNotAKilledProcess) {
  // The threadsafe style starts the test binary afresh for the child instead of only forking, so
  // the child does not inherit a process with threads already running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 0 means EPIPE, 2 that no socket pair could be made, 3 any other outcome of the
  // write. Death by signal is no exit at all, so it fails the match too. _Exit skips destructors,
  // so the runtime is still up during the write.
  EXPECT_EXIT(
      {
        runtime::Runtime rt{1};
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::_Exit(2);
        ::close(fds[1]);
        ssize_t written = ::write(fds[0], "x", 1);
        std::_Exit(written == -1 && errno == EPIPE ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TaskPanicText, DescribesFaultMessage) {
  auto e = std::make_exception_ptr(std::runtime_error("bo\"om\n\x01"));
  EXPECT_EQ(runtime::describe_panic(7, e), "task 7 panicked with message \"bo\\\"om\\n\\u{1}\"");
  // A thrown int carries no message, so the text stops after "panicked".
  EXPECT_EQ(runtime::describe_panic(8, std::make_exception_ptr(42)), "task 8 panicked");
}

TEST_F(RuntimeKit, SpawnedTasksAreNumberedAndJoined) {
  auto outcome = run([]() -> asio::awaitable<std::vector<std::string>> {
    auto a = runtime::spawn(answer());
    auto b = runtime::spawn(crash("boom"));
    // Holds only while no other task takes a number between the two spawns.
    EXPECT_EQ(b.task_number(), a.task_number() + 1);
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    std::vector<std::string> out;
    out.push_back(ra.ok() ? std::to_string(ra.value()) : ra.description());
    out.push_back(rb.is_panic() ? rb.description() : "not a panic");
    // The expected text is built here because the task number is known only at run time;
    // outcome[1] is compared with it below.
    out.push_back(fmt::format("task {} panicked with message \"boom\"", b.task_number()));
    co_return out;
  }());
  EXPECT_EQ(outcome[0], "42");
  EXPECT_EQ(outcome[1], outcome[2]);
}

TEST_F(RuntimeKit, AbortCancelsTheWaitingTaskOnly) {
  run([]() -> asio::awaitable<void> {
    auto n = std::make_shared<runtime::Notify>();
    auto waiting = runtime::spawn(wait_forever(n));
    auto done = runtime::spawn(answer());
    // Without this wait the abort could land before the task reaches notified(), which would test
    // a different case.
    auto waiter_ready = eventually_async([n] { return n->waiter_count() == 1; });
    EXPECT_TRUE(co_await std::move(waiter_ready));
    waiting.abort();
    auto r = co_await waiting.join();
    EXPECT_TRUE(r.is_cancelled());
    EXPECT_EQ(r.description(), fmt::format("task {} was cancelled", waiting.task_number()));
    auto r2 = co_await done.join();
    done.abort();  // after the end: no effect on the result already there
    EXPECT_TRUE(r2.ok());
  }());
}

TEST_F(RuntimeKit, AsyncMutexGrantsInRequestOrderAndSkipsCancelledWaiters) {
  auto order = run([]() -> asio::awaitable<std::vector<int>> {
    auto m = std::make_shared<runtime::AsyncMutex>();
    auto order = std::make_shared<std::vector<int>>();
    // Holding the lock from the start forces all five tasks to queue.
    auto first = co_await m->lock();
    std::vector<runtime::JoinHandle<void>> tasks;
    std::vector<runtime::AbortHandle> aborts;
    for (int i = 0; i < 5; ++i) {
      tasks.push_back(runtime::spawn([](std::shared_ptr<runtime::AsyncMutex> m, std::shared_ptr<std::vector<int>> order,
                               int i) -> asio::awaitable<void> {
        auto g = co_await m->lock();
        // The vector has no lock of its own: the guard g protects the push, and the joins below
        // come before the read.
        order->push_back(i);
      }(m, order, i)));
      // Queued in a known order: each one waits before the next asks.
      const std::size_t queued = static_cast<std::size_t>(i) + 1;
      auto queued_up = eventually_async([m, queued] { return m->waiter_count() == queued; });
      EXPECT_TRUE(co_await std::move(queued_up));
    }
    tasks[2].abort();
    // Five waiters must have become four before the unlock, or the grant could race with the
    // cancellation.
    auto aborted_left = eventually_async([m] { return m->waiter_count() == 4; });
    EXPECT_TRUE(co_await std::move(aborted_left));
    // Starts a chain: each task's guard is released as its coroutine ends, which lets the next
    // waiter in, giving 0, 1, 3, 4.
    first.unlock();
    // Results are ignored since task 2 ends as cancelled.
    for (auto& t : tasks) (void)co_await t.join();
    // The mutex must be free again; a grant lost on the cancelled waiter would leave it locked.
    EXPECT_FALSE(m->try_lock() == std::nullopt);
    co_return *order;
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 4}));
}

TEST_F(RuntimeKit, OneshotDeliversValueOrSenderRelease) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = runtime::make_oneshot<std::string>();
    // The send comes from a plain thread and may run before or after receive() starts waiting; the
    // value must arrive either way.
    std::thread t([tx = std::move(tx)]() mutable { (void)tx.send("hello"); });
    auto v = co_await rx.receive();
    t.join();
    EXPECT_EQ(v, std::optional<std::string>("hello"));

    auto [tx2, rx2] = runtime::make_oneshot<int>();
    auto waiter = runtime::spawn([](runtime::OneshotReceiver<int> rx) -> asio::awaitable<std::optional<int>> {
      co_return co_await rx.receive();
    }(std::move(rx2)));
    auto receiver_ready = eventually_async([&tx2] { return tx2.receiver_waiting(); });
    EXPECT_TRUE(co_await std::move(receiver_ready));
    // Releasing the sender without a value wakes the waiting receiver with an empty optional, and
    // the task still ends normally.
    tx2.release();
    auto r = co_await waiter.join();
    EXPECT_EQ(r.value(), std::nullopt);

    auto [tx3, rx3] = runtime::make_oneshot<int>();
    rx3.release();
    EXPECT_EQ(tx3.send(5), std::optional<int>(5));  // handed back: nobody listens
  }());
}

TEST_F(RuntimeKit, NotifyKeepsOnePermitAndWakesAllWaiters) {
  run([]() -> asio::awaitable<void> {
    auto n = std::make_shared<runtime::Notify>();
    n->notify_one();
    n->notify_one();  // permits do not add up
    co_await n->notified();
    // The single stored permit was used up by the wait above, so this one runs into its limit and
    // yields false. Counted permits would make it true.
    bool second = co_await runtime::with_time_limit(n->notified(), 10ms);
    EXPECT_FALSE(second);
    auto a = runtime::spawn(wait_forever(n));
    auto b = runtime::spawn(wait_forever(n));
    // Only tasks waiting now are woken: both must have reached their wait.
    auto both_wait = eventually_async([n] { return n->waiter_count() == 2; });
    EXPECT_TRUE(co_await std::move(both_wait));
    n->notify_waiters();
    EXPECT_TRUE((co_await a.join()).ok());
    EXPECT_TRUE((co_await b.join()).ok());
  }());
}

TEST_F(RuntimeKit, WatchWakesOnChangeAfterSeenVersion) {
  run([]() -> asio::awaitable<void> {
    runtime::Watch<int> w(2);
    auto [v0, seen] = w.snapshot();
    EXPECT_EQ(v0, 2);
    // The task gets its own copy of the Watch, yet must see the set() made on w: copies share one
    // state.
    auto waiter = runtime::spawn([](runtime::Watch<int> w, std::uint64_t seen) -> asio::awaitable<int> {
      auto now = co_await w.changed(seen);
      co_return now.first;
    }(w, seen));
    auto waiter_ready = eventually_async([w] { return w.waiter_count() == 1; });
    EXPECT_TRUE(co_await std::move(waiter_ready));
    w.set(1);
    EXPECT_EQ((co_await waiter.join()).value(), 1);
    // The version in seen is still the one from before set(), so nothing has to be waited for, and
    // one set() moves the version by exactly one.
    auto again = co_await w.changed(seen);  // already changed: at once
    EXPECT_EQ(again.second, seen + 1);
  }());
}

TEST_F(RuntimeKit, UnboundedQueueTakesItemsFromForeignThreads) {
  auto got = run([]() -> asio::awaitable<std::vector<int>> {
    runtime::UnboundedQueue<int> q;
    // The thread pushes through a copy of q that refers to the same queue. Closing after the last
    // push does not discard items: pop() delivers all 1000 before its empty optional ends the
    // loop.
    std::thread producer([q]() mutable {
      for (int i = 0; i < 1000; ++i) q.push(i);
      q.close();
    });
    std::vector<int> got;
    while (auto v = co_await q.pop()) got.push_back(*v);
    producer.join();
    EXPECT_FALSE(q.push(1));
    co_return got;
  }());
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[i], i);
}

TEST_F(RuntimeKit, QueuePopThatLosesARaceLeavesTheItem) {
  run([]() -> asio::awaitable<void> {
    runtime::UnboundedQueue<int> q;
    // The queue is empty, so the sleep wins with index 1 and the pop is cancelled. Had it stayed
    // registered, it could swallow the 9 pushed next.
    auto r = co_await runtime::race(q.pop(), runtime::sleep_for(2ms));
    EXPECT_EQ(r.index(), 1u);
    q.push(9);
    EXPECT_EQ(co_await q.pop(), std::optional<int>(9));
  }());
}

TEST_F(RuntimeKit, BlockingPoolGrowsBeyondTheWorkers) {
  // 16 jobs that only finish together: they must all run at once on a 4-worker runtime.
  auto sum = run([]() -> asio::awaitable<int> {
    auto latch = std::make_shared<std::latch>(16);
    runtime::JoinSet<int> set;
    for (int i = 0; i < 16; ++i) {
      set.spawn([](std::shared_ptr<std::latch> l, int i) -> asio::awaitable<int> {
        auto job = [l, i] {
          // Blocks its thread until all 16 jobs have arrived; with fewer threads than that, none
          // would return.
          l->arrive_and_wait();
          return i;
        };
        auto wait = runtime::run_blocking(std::move(job));
        co_return co_await std::move(wait);
      }(latch, i));
    }
    int sum = 0;
    while (auto r = co_await set.join_next()) sum += r->value();
    co_return sum;
  }());
  // 0 + 1 + ... + 15 = 120, so each job's result was collected once.
  EXPECT_EQ(sum, 120);
}

TEST_F(RuntimeKit, BlockingJobCrashAndAbandon) {
  run([]() -> asio::awaitable<void> {
    try {
      // The exception crosses from the job to the awaiting coroutine as a TaskPanic, not as the
      // runtime_error thrown.
      auto failing = runtime::run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
      co_await std::move(failing);
      ADD_FAILURE() << "no exception";
    } catch (const runtime::TaskPanic& p) {
      EXPECT_NE(std::string(p.what()).find("panicked with message \"disk gone\""), std::string::npos);
    }
    // The flags are shared pointers because the job outlives the wait on it.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto slow = runtime::run_blocking([release, finished] {
      // Returns only once the value is no longer false, so the store must come before the notify;
      // if the store came first, it does not block at all.
      release->wait(false);
      finished->store(true);
    });
    auto limited = runtime::with_time_limit(std::move(slow), 5ms);
    bool in_time = co_await std::move(limited);
    EXPECT_FALSE(in_time);  // the wait was abandoned...
    release->store(true);
    release->notify_one();
    auto job_ended = eventually_async([finished] { return finished->load(); });
    EXPECT_TRUE(co_await std::move(job_ended));  // ...the job itself ran on
  }());
}

TEST_F(RuntimeKit, RaceGivesTheFirstResultAndCancelsTheOther) {
  run([]() -> asio::awaitable<void> {
    auto n = std::make_shared<runtime::Notify>();
    // answer() never suspends and n is never notified, so the first branch must win.
    auto r = co_await runtime::race(answer(), n->notified());
    EXPECT_EQ(r.index(), 0u);
    EXPECT_EQ(std::get<0>(r), 42);
    // A crash of the first branch is not hidden behind the other branch.
    try {
      (void)co_await runtime::race(crash("bad"), runtime::sleep_for(10s));
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      // The branch's own exception type comes through the race, unlike the TaskPanic of a blocking
      // job.
      EXPECT_STREQ(e.what(), "bad");
    }
  }());
}

TEST_F(RuntimeKit, JoinSetReturnsTasksInCompletionOrder) {
  auto order = run([]() -> asio::awaitable<std::vector<int>> {
    // Task i ends when its notify is triggered; they are let go in the order 1, 2, 0.
    std::vector<std::shared_ptr<runtime::Notify>> ends;
    runtime::JoinSet<int> set;
    for (int i = 0; i < 3; ++i) {
      ends.push_back(std::make_shared<runtime::Notify>());
      set.spawn([](std::shared_ptr<runtime::Notify> end, int i) -> asio::awaitable<int> {
        co_await end->notified();
        co_return i;
      }(ends.back(), i));
    }
    std::vector<int> order;
    for (int i : {1, 2, 0}) {
      // No wait for the task to be ready is needed: a notify that comes early is kept as a permit.
      // Only this task can end in this round, so join_next() has one possible answer.
      ends[static_cast<std::size_t>(i)]->notify_one();
      auto r = co_await set.join_next();
      order.push_back(r->value());
    }
    // With every task collected, join_next() gives an empty optional instead of waiting.
    auto none = co_await set.join_next();
    EXPECT_FALSE(none.has_value());
    co_return order;
  }());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 0}));
}

}  // namespace
}  // namespace velmora::engine
