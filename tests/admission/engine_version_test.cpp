/*
 * Checks the parsing of three-part versions and the matching of a version range against the
 * runner's own version. Both tests are plain tables, one row for each accepted or refused
 * spelling.
 */
#include <gtest/gtest.h>

#include "admission/engine_version.h"

namespace velmora::admission {
namespace {

TEST(EngineVersion, ParseVersion) {
  struct Case {
    std::string_view text;
    std::optional<Version> expected;
  };
  // The two long numbers sit on either side of the 64-bit limit: the largest value is kept, and
  // one more is refused instead of wrapping to 0.
  const Case cases[] = {
      {"1.2.3", Version{1, 2, 3}},
      {" 1.2.3\t", Version{1, 2, 3}},
      {"1.2.3-beta.1", Version{1, 2, 3}},
      {"1.2.3+build7", Version{1, 2, 3}},
      {"18446744073709551615.0.0", Version{UINT64_MAX, 0, 0}},
      {"18446744073709551616.0.0", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.", std::nullopt},
      {"+1.2.3", std::nullopt},
      {"1. 2.3", std::nullopt},
      {"a.b.c", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.expected) << "'" << c.text << "'";
}

TEST(EngineVersion, RangeAgainstTheRunner) {
  struct Case {
    std::string_view range;
    bool accepted;
  };
  // The rows hold only while kRunnerVersionTriple is 0.9.0. Blanks, commas and U+3000 separate
  // conditions, which must all hold, so a blank inside ">= 0.9.0" splits it and is refused. A
  // range without conditions accepts nothing; only "*" accepts everything.
  const Case cases[] = {
      {"*", true},
      {"  *  ", true},
      {">=0.8.0 <1.0.0", true},
      {">=0.8.0,<1.0.0", true},
      {">=0.8.0\u3000<1.0.0", true},
      {"0.9.0-rc.1", true},
      {"=0.9.0", true},
      {"<=0.9.0", true},
      {">0.8.9", true},
      {"", false},
      {",", false},
      {"<0.9.0", false},
      {">0.9.0", false},
      {"0.9", false},
      {"0.9.0.0", false},
      {"^0.9.0", false},
      {"==0.9.0", false},
      {">= 0.9.0", false},
      {">=0.8.0 <0.9.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(version_range_accepts(c.range, kRunnerVersionTriple), c.accepted) << "'" << c.range << "'";
}

}  // namespace
}  // namespace velmora::admission
