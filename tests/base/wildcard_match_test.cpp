/*
 * Runs the matcher over pairs of pattern and text, first with the default rules, where '?' takes
 * one character and case counts, then with rules that match bytes and fold ASCII case.
 */
#include <gtest/gtest.h>

#include "base/wildcard_match.h"

namespace velmora::text {
namespace {

TEST(WildcardMatch, GreedyWithBacktrackingOverCharacters) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // In "*a" against "banana" the first 'a' fits but leaves text over, so the star has to be
  // widened until the last one is reached.
  const Case cases[] = {
      {"*.csv", "a.csv", true},      {"*.csv", "DATA.CSV", false}, {"?.txt", "a.txt", true},
      {"?.txt", "ab.txt", false},    {"", "a", false},             {"", "", true},
      {"*", "", true},               {"**", "", true},             {"?", "", false},
      {"*", "anything", true},       {"a*b*c", "aXbYbZc", true},   {"a*b*c", "aXbYbZ", false},
      {"?.txt", "é.txt", true},      {"*é*", "caféine", true},     {"a?c", "abbc", false},
      {"*a", "banana", true},        {"ba*na", "banana", true},    {"x*", "ax", false},
      {"*", "*x", true},             {"*x", "**x", true},          {"a*", "a*", true},  // a '*' in the name is a plain character
  };
  for (const Case& c : cases) EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

TEST(WildcardMatch, BytesAndAsciiCaseAsTheRulesSay) {
  const WildcardRules names{.bytes = true, .ascii_case_fold = true};
  EXPECT_TRUE(wildcard_match("*.CSV", "a.csv", names));
  EXPECT_FALSE(wildcard_match("*.CSV", "a.csv"));
  EXPECT_FALSE(wildcard_match("a?c", "a\xC3\xA8" "c", names));  // two bytes for '?'
  EXPECT_TRUE(wildcard_match("a?c", "a\xC3\xA8" "c"));         // one character
  EXPECT_TRUE(wildcard_match("a??c", "a\xC3\xA8" "c", names));
  // The second bytes, 0x88 and 0xA8, differ by 0x20 just as 'A' and 'a' do, so folding applied to
  // bytes above 0x7F would match here by mistake.
  EXPECT_FALSE(wildcard_match("\xC3\x88*", "\xC3\xA8x", names));  // only ASCII letters fold
  EXPECT_TRUE(wildcard_match("?x", "\xFFx"));                  // not UTF-8: bytes
}

}  // namespace
}  // namespace velmora::text
