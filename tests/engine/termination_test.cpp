#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "engine/active_runs.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "engine/termination_token.h"
#include "engine/termination_watch.h"
#include "support/eventually.h"

namespace velmora::engine {
namespace {

using namespace std::chrono_literals;

asio::awaitable<bool> saw_cancelled(TerminationToken token) {
  co_await token.cancelled();
  co_return token.is_cancelled();  // the flag is set before anyone wakes
}

TEST(TerminationTokenTest, CancelOnceWakesEveryHandlesWaiters) {
  runtime::Runtime rt(4);
  TerminationToken token;
  TerminationToken other = token;  // a new handle on the same state
  EXPECT_TRUE(other.same_state(token));
  std::vector<runtime::JoinHandle<bool>> waiters;
  for (int i = 0; i < 8; ++i) waiters.push_back(runtime::spawn_on(rt.executor(), saw_cancelled(i % 2 ? token : other)));
  ASSERT_TRUE(velmora::test::eventually([&] { return token.waiter_count() == 8; }));
  EXPECT_FALSE(token.is_cancelled());
  std::thread canceller([other] { other.cancel(); });
  token.cancel();  // again: no effect
  canceller.join();
  for (auto& w : waiters) EXPECT_TRUE(w.wait().value());
  EXPECT_TRUE(token.is_cancelled());
  // Already cancelled: the wait completes at once.
  EXPECT_TRUE(runtime::block_on(rt, saw_cancelled(token)));
}

TEST(TerminationTokenTest, WaitLosingARaceLeavesTokenUsable) {
  runtime::Runtime rt(2);
  TerminationToken token;
  auto r = runtime::block_on(rt, runtime::race(token.cancelled(), runtime::sleep_for(2ms)));
  EXPECT_EQ(r.index(), 1u);
  token.cancel();
  EXPECT_TRUE(runtime::block_on(rt, saw_cancelled(token)));
}

TEST(StopRunTest, CancelsTheRegisteredTokenOrReportsMissingRun) {
  TerminationToken first;
  TerminationToken second;
  ActiveRuns::global().insert("stop-test", first);
  ActiveRuns::global().insert("stop-test", second);  // replaces the earlier entry
  Result<void> stopped = stop_run("stop-test");
  EXPECT_TRUE(stopped.ok());
  EXPECT_TRUE(second.is_cancelled());
  EXPECT_FALSE(first.is_cancelled());
  ActiveRuns::global().remove("stop-test");
  Result<void> missing = stop_run("stop-test");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "run 'stop-test' not found (already finished?)");
}

bool sigint_is_caught() {
  struct sigaction current {};
  return ::sigaction(SIGINT, nullptr, &current) == 0 && current.sa_handler != SIG_DFL;
}

// Child side of the watcher tests: runs the watcher, sends itself two interrupts.
void interrupt_twice(bool register_run) {
  runtime::Runtime rt(2);
  TerminationToken token;
  if (register_run) ActiveRuns::global().insert("watched", token);
  (void)runtime::spawn_on(rt.executor(), watch_termination("watched"));
  // Raised before the watcher catches SIGINT, the signal would end the process as by default.
  if (!velmora::test::eventually(sigint_is_caught)) std::_Exit(4);
  std::raise(SIGINT);
  if (register_run && !velmora::test::eventually([&] { return token.is_cancelled(); })) std::_Exit(2);
  // The watcher keeps a SIGINT that comes before its next wait, so the second one may follow
  // at once: it is handled after the first.
  std::raise(SIGINT);
  std::this_thread::sleep_for(20s);
  std::_Exit(3);  // not reached when the second interrupt ends the process
}

TEST(TerminationWatchDeathTest, SecondInterruptExitsWith130) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(interrupt_twice(true), ::testing::ExitedWithCode(130),
              "termination requested: listening nodes stop, work in flight completes \\(send it again to exit "
              "at once\\)\nsecond termination request: exiting now\n");
}

TEST(TerminationWatchDeathTest, InterruptAfterTheRunEndedReportsIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(interrupt_twice(false), ::testing::ExitedWithCode(130),
              "at once\\)\nstop: run 'watched' not found \\(already finished\\?\\)\nsecond termination request");
}

}  // namespace
}  // namespace velmora::engine
