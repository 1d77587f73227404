/*
 * Runs the runner with different argument lists and checks how they are read: which words are
 * options, which are values or paths, and which mistake is reported first. Usage errors give exit
 * code 2 with the usage text on standard error, while help and version go to standard output with
 * code 0.
 */
#include <gtest/gtest.h>

#include "cli/runner_fixture.h"
#include "cli/usage_text.h"

namespace velmora::test {
namespace {

// The suite is named after what it tests; the fixture is shared.
using CommandLineRuns = RunnerTest;

TEST_F(CommandLineRuns, UsageErrorsExitTwo) {
  const std::string usage = std::string(cli::usage_text()) + "\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{}, usage},
      {{"--admit-only"}, usage},
      {{"--profile"}, "--profile needs a path\n" + usage},
      {{"x.velart", "--config"}, "--config needs a path\n" + usage},
      {{"--frobnicate", "x.velart"}, "unknown option: --frobnicate\n" + usage},
      {{"x.velart", "--help"}, "unknown option: --help\n" + usage},
      {{"x.velart", "--version"}, "unknown option: --version\n" + usage},
      {{"a.velart", "b.velart"}, "one artifact at a time\n" + usage},
      // The first error in argument order wins.
      {{"a.velart", "b.velart", "--bad"}, "one artifact at a time\n" + usage},
      {{"--bad", "a.velart", "b.velart"}, "unknown option: --bad\n" + usage},
      {{"a.velart", "trust"}, "one artifact at a time\n" + usage},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
    // Standard output stays empty on a usage error, even with --admit-only.
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CommandLineRuns, HelpAndVersionOnlyInFirstPosition) {
  const std::string usage = std::string(cli::usage_text()) + "\n";
  for (const char* help : {"-h", "--help"}) {
    auto r = run({help, "ignored"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, usage);
  }
  for (const char* version : {"-V", "--version"}) {
    // The words after the version flag are not looked at: "--bad" would be an unknown option in an
    // ordinary command line.
    auto r = run({version, "--admit-only", "--bad"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "velmora-runner 0.9.0\n");
  }
  // Counts the newline added above, so a change in the length of the usage text has to be made
  // here too.
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 19);
}

TEST_F(CommandLineRuns, OptionValuesAndDashWordsAreTakenAsWritten) {
  // "--profile" takes "--admit-only" as its path; the artifact is read before the profile.
  auto r = run({"--profile", "--admit-only", "x.velart"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.err.starts_with("cannot read x.velart: ")) << r.err;
  EXPECT_EQ(r.out, "");

  authorise(key, "Ops");
  std::string artifact = write_artifact(sample_artifact());
  // With a readable artifact the run now gets as far as the profile, and the message shows that
  // the option's name was used as its path.
  r = run({"--profile", "--admit-only", artifact});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "REFUSED: runtime profile missing (--admit-only)\n");
  EXPECT_EQ(r.out, "");  // admit_only stayed false: no refusal object

  // Words with a single dash, and the empty word, are taken as artifact paths. They fail on
  // reading, not as unknown options.
  for (const char* dash : {"-x", "-h2", ""}) {
    r = run({"--admit-only", dash});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(r.err.starts_with("cannot read " + std::string(dash) + ": ")) << r.err;
  }
}

}  // namespace
}  // namespace velmora::test
