#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "runtime/serial_executor.h"
#include "support/eventually.h"

namespace velmora::runtime {
namespace {

// Functions given from several threads at once run one at a time, each thread's in its order,
// and none is lost.
TEST(SerialExecutor, RunsFunctionsOneAtATimeInTheOrderGiven) {
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  Runtime rt(4);
  asio::any_io_executor serial = make_serial_executor(rt.executor());
  std::atomic<bool> running{false};
  std::atomic<int> overlaps{0};
  std::atomic<int> done{0};
  std::vector<std::vector<int>> seen(kThreads);  // written only inside the functions
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        asio::post(serial, [&, t, i] {
          if (running.exchange(true)) ++overlaps;
          seen[t].push_back(i);
          running.store(false);
          ++done;
        });
      }
    });
  }
  for (std::thread& p : posters) p.join();
  ASSERT_TRUE(velmora::test::eventually([&] { return done.load() == kThreads * kEach; }));
  EXPECT_EQ(overlaps.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

// Inside a SerialHelp, the first idle queue this thread wakes waits for it and runs on it; a
// queue woken outside one goes to a worker.
TEST(SerialExecutor, AHelpingThreadRunsTheQueueItWokeItself) {
  Runtime rt(2);
  asio::any_io_executor serial = make_serial_executor(rt.executor());
  std::atomic<std::thread::id> ran_on{};
  std::thread helper([&] {
    SerialHelp help;
    asio::post(serial, [&] { ran_on = std::this_thread::get_id(); });
    EXPECT_EQ(ran_on.load(), std::thread::id{});  // held, not run yet
    help.run_held(16);
    EXPECT_EQ(ran_on.load(), std::this_thread::get_id());
  });
  helper.join();

  std::atomic<bool> outside_ran{false};
  std::thread plain([&] {
    asio::post(serial, [&] {
      ran_on = std::this_thread::get_id();
      outside_ran = true;
    });
  });
  const std::thread::id plain_id = plain.get_id();
  plain.join();
  ASSERT_TRUE(velmora::test::eventually([&] { return outside_ran.load(); }));
  EXPECT_NE(ran_on.load(), plain_id);
}

// A thread that declined to help holds nothing: what it wakes goes to a worker.
TEST(SerialExecutor, AThreadThatDeclinedHoldsNothing) {
  Runtime rt(2);
  asio::any_io_executor serial = make_serial_executor(rt.executor());
  std::atomic<std::thread::id> ran_on{};
  std::atomic<bool> ran{false};
  std::thread feeder([&] {
    SerialHelpDeclined declined;
    SerialHelp help;
    asio::post(serial, [&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    });
    ASSERT_TRUE(velmora::test::eventually([&] { return ran.load(); }));
    help.run_held(16);
    EXPECT_NE(ran_on.load(), std::this_thread::get_id());
  });
  feeder.join();
}

// A thread that holds a queue and then blocks on its work hands the queue to the workers
// first; otherwise it would wait for itself.
TEST(SerialExecutor, AQueueHeldBeforeABlockingWaitGoesToTheWorkers) {
  Runtime rt(2);
  asio::any_io_executor serial = make_serial_executor(rt.executor());
  std::thread helper([&] {
    SerialHelp help;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    asio::post(serial, [&] {
      std::lock_guard lock(m);
      done = true;
      cv.notify_all();
    });
    before_blocking_wait();
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; }));
    lock.unlock();
    help.run_held(16);  // nothing held any more
  });
  helper.join();
}

// Functions never run because their runtime went first are dropped with it: they hold the
// queue through their executor, which would otherwise keep both forever.
TEST(SerialExecutor, FunctionsNeverRunAreDroppedWithTheirContext) {
  auto token = std::make_shared<int>(0);
  {
    asio::io_context context;  // never run
    asio::any_io_executor serial = make_serial_executor(context.get_executor());
    asio::post(serial, [serial, token] {});
    asio::post(serial, [serial, token] {});
    EXPECT_EQ(token.use_count(), 3);
  }
  EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
}  // namespace velmora::runtime
