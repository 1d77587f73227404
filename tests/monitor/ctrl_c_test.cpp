/*
 * Raises real SIGINTs in the test process and checks that each completes one wait. Both tests
 * spawn wait_twice, whose promises show from outside which wait has finished. One runs the context
 * on a second thread and signals during the waits; the other signals before any wait begins.
 */
#include <csignal>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "monitor/ctrl_c.h"

namespace velmora::monitor {
namespace {

asio::awaitable<void> wait_twice(CtrlCWaiter* waiter, std::promise<void>* first, std::promise<void>* second) {
  co_await waiter->wait();
  first->set_value();
  co_await waiter->wait();
  second->set_value();
}

TEST(CtrlC, EachWaitTakesOneNotificationAndNoneIsLost) {
  asio::io_context ctx;
  CtrlCWaiter waiter(ctx.get_executor());
  // Without an installed handler, the SIGINT raised below would by default end the whole test
  // process.
  ASSERT_TRUE(waiter.installed());
  std::promise<void> first, second;
  auto first_done = first.get_future();
  auto second_done = second.get_future();
  asio::co_spawn(ctx, wait_twice(&waiter, &first, &second), asio::detached);
  std::thread runner([&] { ctx.run(); });

  EXPECT_EQ(first_done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  std::raise(SIGINT);
  ASSERT_EQ(first_done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // One signal must not complete both waits, so the second has to be still pending here.
  EXPECT_EQ(second_done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  std::raise(SIGINT);
  EXPECT_EQ(second_done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  runner.join();
}

TEST(CtrlC, TwoSignalsBeforeTheFirstWaitCompleteBothWaits) {
  asio::io_context ctx;
  CtrlCWaiter waiter(ctx.get_executor());
  std::raise(SIGINT);
  std::raise(SIGINT);
  std::promise<void> first, second;
  auto second_done = second.get_future();
  asio::co_spawn(ctx, wait_twice(&waiter, &first, &second), asio::detached);
  ctx.run_for(std::chrono::seconds(10));
  EXPECT_EQ(second_done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

}  // namespace
}  // namespace velmora::monitor
