#include "base/regex.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <thread>

namespace velmora::regex {
namespace {

struct SearchCase {
  const char* pattern;
  const char* text;
  bool matches;
};

TEST(Regex, UnicodeAwareShorthandsAndOptions) {
  const SearchCase cases[] = {
      // \d takes every decimal digit, not only ASCII ones.
      {R"(^\d+$)", "123", true},
      {R"(^\d+$)", "١٢٣", true},  // Arabic-Indic digits
      {R"(^\D+$)", "abc", true},
      {R"(^\D+$)", "a1", false},
      // \w takes letters and marks of every script.
      {R"(^\w+$)", "été_x9", true},
      {R"(^\w+$)", "naïve", true},
      {R"(^\w+$)", "a-b", false},
      {R"(^\W$)", "-", true},
      {R"(^\W$)", "é", false},
      // \s is Unicode White_Space: no-break space and ideographic space too.
      {"^a\\sb$", "a\xC2\xA0" "b", true},
      {"^a\\sb$", "a\xE3\x80\x80" "b", true},
      {R"(^a\sb$)", "a\tb", true},
      {R"(^\S+$)", "a\xC2\xA0" "b", false},
      {R"(^\S+$)", "ab", true},
      // Inside bracket classes.
      {R"(^[\d.]+$)", "1.٣", true},
      {R"(^[\w-]+$)", "é-x", true},
      {"^[\\s,]+$", " ,\xC2\xA0", true},
      {"^[\\S]+$", "ab\xC2\xA0", false},
      {R"(^[\S]+$)", "été", true},
      {R"(^[\W]+$)", "-+ ", true},
      {R"(^[\W]+$)", "é", false},
      {R"(^[^\d]+$)", "abc", true},
      {R"(^[^\d]+$)", "ab٣", false},
      {R"(^[]a]+$)", "]a", true},
      {R"(^[[:alpha:]]+$)", "abc", true},
      // Escapes that are not shorthands stay as they are.
      {R"(^\\d$)", "\\d", true},
      {R"(^\p{Lu}\x{41}$)", "ÉA", true},
      {R"(\Q\d\E)", "x\\dy", true},
      // Default options: case-sensitive, "." stops at a line feed, ^/$ at the text's ends.
      {"abc", "ABC", false},
      {"a.b", "a\nb", false},
      {"^b", "a\nb", false},
      {"(?s)a.b", "a\nb", true},
      // Unanchored search.
      {"b", "abc", true},
      {"", "anything", true},
  };
  for (const auto& c : cases) {
    Regex re = compile(c.pattern);
    ASSERT_TRUE(re) << c.pattern;
    EXPECT_EQ(search(*re, c.text), c.matches) << c.pattern << " on " << c.text;
  }
}

TEST(Regex, NamedGroupsAndRefusedConstructs) {
  Regex re = compile(R"((?<year>\d{4})-(?P<month>\d{2}))");
  ASSERT_TRUE(re);
  EXPECT_EQ(re->NamedCapturingGroups().count("year"), 1u);
  EXPECT_EQ(re->NamedCapturingGroups().count("month"), 1u);

  for (const char* bad : {"[", "(?=a)", "(?!a)", "(?<=a)b", "(?<!a)b", R"((a)\1)", "a{1001}"}) {
    EXPECT_FALSE(compile(bad)) << bad;
  }
}

TEST(Regex, TranslationLeavesOtherTextAlone) {
  EXPECT_EQ(translate_pattern(R"(a\.b\\)"), R"(a\.b\\)");
  EXPECT_EQ(translate_pattern(R"(\p{Nd}\d)"), R"(\p{Nd}\p{Nd})");
  EXPECT_EQ(translate_pattern(R"(\Q\d\E\d)"), R"(\Q\d\E\p{Nd})");
  EXPECT_EQ(translate_pattern("(?<n>x)"), "(?P<n>x)");
  EXPECT_EQ(translate_pattern("(?<=x)"), "(?<=x)");
  EXPECT_EQ(translate_pattern("\\"), "\\");
}

TEST(RegexCache, RemembersInvalidPatternsAndStaysBounded) {
  RegexCache cache;
  EXPECT_FALSE(cache.get("["));
  EXPECT_TRUE(cache.contains("["));
  Regex a = cache.get("a+");
  ASSERT_TRUE(a);
  EXPECT_EQ(cache.get("a+").get(), a.get());  // served from the cache

  for (int i = 0; cache.size() < RegexCache::kMaxEntries; ++i) (void)cache.get("p" + std::to_string(i));
  EXPECT_EQ(cache.size(), RegexCache::kMaxEntries);
  EXPECT_TRUE(cache.contains("a+"));
  // The 257th distinct pattern empties the map before it is stored.
  EXPECT_TRUE(cache.get("new-pattern"));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_FALSE(cache.contains("a+"));
  // A compiled pattern handed out earlier stays usable after the cache dropped it.
  EXPECT_TRUE(search(*a, "xaay"));
}

TEST(RegexCache, OnePerThread) {
  (void)regex_cached("thread-main-only");
  bool seen_in_other = true;
  std::thread t([&] { seen_in_other = thread_regex_cache().contains("thread-main-only"); });
  t.join();
  EXPECT_FALSE(seen_in_other);
  EXPECT_TRUE(thread_regex_cache().contains("thread-main-only"));
}

}  // namespace
}  // namespace velmora::regex
