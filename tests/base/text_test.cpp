#include "base/text.h"

#include <gtest/gtest.h>

namespace velmora::text {
namespace {

TEST(Utf8, ValidationRefusesMalformedSequences) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain ascii text longer than eight bytes"));
  EXPECT_TRUE(is_valid_utf8("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));  // é € 😀
  EXPECT_TRUE(is_valid_utf8("\xF4\x8F\xBF\xBF"));                      // U+10FFFF
  for (std::string_view bad : {"\x80", "\xC3", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80",
                               "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "abcdefgh\xFF", "\xE2\x82"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << testing::PrintToString(std::string(bad));
  }
}

// ASCII is skipped in runs of sixteen and eight bytes and then byte by byte: a sequence is
// checked wherever it falls against those runs, at the very end of the text included.
TEST(Utf8, ValidationChecksSequencesAtEveryOffset) {
  struct Case {
    std::string_view sequence;
    bool valid;
  };
  const Case cases[] = {{"\xC3\xA9", true},          {"\xF0\x9F\x98\x80", true}, {"\xFF", false},
                        {"\xC3", false},              {"\xE2\x82", false},        {"\xED\xA0\x80", false},
                        {"\xC3\xA9\xE2\x82", false}};
  for (const Case& c : cases) {
    for (std::size_t before = 0; before <= 40; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9, 16, 17}) {
        const std::string text = std::string(before, 'a') + std::string(c.sequence) + std::string(after, 'z');
        EXPECT_EQ(is_valid_utf8(text), c.valid) << testing::PrintToString(text);
      }
    }
  }
}

TEST(Utf8, IterationCountsScalarValuesAndSurvivesStrayBytes) {
  std::string_view s = "a\xC3\xA9\xF0\x9F\x98\x80";
  std::size_t pos = 0;
  EXPECT_EQ(next_scalar(s, pos), U'a');
  EXPECT_EQ(next_scalar(s, pos), U'\u00E9');
  EXPECT_EQ(next_scalar(s, pos), U'\U0001F600');
  EXPECT_EQ(pos, s.size());
  EXPECT_EQ(count_scalars(s), 3u);
  EXPECT_EQ(count_scalars("\xFF\xFEx"), 3u);

  std::string out;
  for (char32_t cp : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}) append_utf8(out, cp);
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(WhiteSpace, TrimUsesUnicodeWhiteSpace) {
  // U+00A0, U+3000, U+2028, U+0085 around the text; U+200B (zero width space) is not white space.
  EXPECT_EQ(trim("\xC2\xA0\xE3\x80\x80 \t x y \xE2\x80\xA8\xC2\x85"), "x y");
  EXPECT_EQ(trim_start("\v\f x "), "x ");
  EXPECT_EQ(trim_end(" x\r\n"), " x");
  EXPECT_EQ(trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_EQ(trim("\xC3\xA9"), "\xC3\xA9");  // é ends in a byte that must not be taken for white space
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \xE2\x80\x80\xE2\x80\x8A"));
  EXPECT_FALSE(is_blank(" x"));
  EXPECT_TRUE(is_white_space(0x1680));
  EXPECT_FALSE(is_white_space(0x180E));
  EXPECT_FALSE(is_white_space(0xFEFF));
}

TEST(CaseMapping, FullMappingOfTheRootLocale) {
  EXPECT_EQ(to_upper("stra\xC3\x9F" "e"), "STRASSE");           // ß -> SS
  EXPECT_EQ(to_lower("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");  // ΟΔΟΣ -> οδος, final sigma
  EXPECT_EQ(to_lower("\xCE\xA3\xCE\x91"), "\xCF\x83\xCE\xB1");  // ΣΑ -> σα
  EXPECT_EQ(to_upper("i"), "I");                                  // no Turkish dotted I in the root locale
  EXPECT_EQ(to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
}

TEST(Properties, AlphabeticAndNumeric) {
  EXPECT_TRUE(is_alphabetic(U'a'));
  EXPECT_TRUE(is_alphabetic(U'\u00E9'));
  EXPECT_TRUE(is_alphabetic(U'\u4E2D'));
  EXPECT_FALSE(is_alphabetic(U'1'));
  EXPECT_FALSE(is_alphabetic(U'_'));
  EXPECT_TRUE(is_numeric(U'7'));
  EXPECT_TRUE(is_numeric(U'\u0663'));  // Arabic-Indic three (Nd)
  EXPECT_TRUE(is_numeric(U'\u2163'));  // Roman numeral four (Nl)
  EXPECT_TRUE(is_numeric(U'\u00BD'));  // one half (No)
  EXPECT_FALSE(is_numeric(U'x'));
}

TEST(Ascii, HelpersLeaveNonAsciiAlone) {
  EXPECT_EQ(ascii_lower("AbC\xC3\x89"), "abc\xC3\x89");
  EXPECT_TRUE(iequals_ascii("Content-Type", "content-TYPE"));
  EXPECT_FALSE(iequals_ascii("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(iequals_ascii("ab", "abc"));
}

}  // namespace
}  // namespace velmora::text
