/*
 * Runs the binary with --version and pins its exit code and exact output line.
 */
#include <gtest/gtest.h>

#include "support/run_binary.h"

namespace velmora::test {
namespace {

TEST(CommandLine, VersionPrintsNameAndVersion) {
  auto r = run_runner({.args = {"--version"}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "velmora-runner 0.9.0\n");
}

}  // namespace
}  // namespace velmora::test
