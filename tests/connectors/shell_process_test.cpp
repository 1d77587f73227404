// The local command runner's kill: a kill that comes before the child's start is known still
// ends it (a run terminated while its command was being started must not wait for it).
#include <chrono>
#include <csignal>
#include <memory>

#include <gtest/gtest.h>

#include "connectors/shell_command.h"

namespace velmora::connectors {
namespace {

TEST(ShellProcess, AKillAskedBeforeTheStartEndsTheCommandOnceItStarts) {
  auto handle = std::make_shared<ShellCommandHandle>();
  handle->kill_group();
  ShellProcessRequest request;
  request.command = "sleep 30";
  request.inherit_stdin = false;
  const auto started = std::chrono::steady_clock::now();
  ShellProcessOutcome out = run_shell_process(request, handle);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(out.started);
  EXPECT_EQ(out.signal, SIGKILL);
}

}  // namespace
}  // namespace velmora::connectors
