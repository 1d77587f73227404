// The shared text pieces of the HTML report: the template filler, exact fixed-precision
// rounding, escaping, truncation and the locale number display.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "nodes/report_generator/report_text.h"

namespace velmora::nodes::report_generator {
namespace {

TEST(ReportText, FillsOnlyItsOwnPlaceholders) {
  EXPECT_EQ(fill_template("a{}b{}c", {"1", "2"}), "a1b2c");
  // A numbered placeholder also moves the position for the next empty one: {1} gives y, so {}
  // gives z, then {0} gives x and the last {} gives y.
  EXPECT_EQ(fill_template("{1}-{}-{0}{}", {"x", "y", "z"}), "y-z-xy");
  // Only {6} is filled; CSS braces, {x}, {:a} and a lone brace are copied as they stand.
  EXPECT_EQ(fill_template("body{margin:0}{6}70 {x} {:a} {", {"0", "1", "2", "3", "4", "5", "six"}),
            "body{margin:0}six70 {x} {:a} {");
  // Ties go to the even digit (2.5 to 2, 0.25 to 0.2), while 1.005 is stored slightly below its
  // decimal value and so gives 1.00.
  EXPECT_EQ(fill_template("{:.0}/{:.1}/{:.2}", {2.5, 0.25, 1.005}), "2/0.2/1.00");
  EXPECT_EQ(fill_template("{} {}", {"only"}), "only ");
}

TEST(ReportText, FixedDigitsRoundTheExactBinaryValueLikeTheCLibrary) {
  const double cases[] = {0.5, 1.5, 2.5, -0.5, -0.4, 0.125, 0.375, 1.005, 2.675, 1234.5, 1e21, 5e-324, 0.045};
  for (double x : cases) {
    for (int digits : {0, 1, 2}) {
      // The longest text, 1e21 with two decimals, takes 25 characters, so nothing is cut.
      char buf[128];
      std::snprintf(buf, sizeof buf, "%.*f", digits, x);
      EXPECT_EQ(fixed_number(x, digits), buf) << x << " " << digits;
    }
  }
  // A negative value keeps its sign even when it rounds to zero.
  EXPECT_EQ(fixed_number(-0.4, 0), "-0");
  EXPECT_EQ(fixed_number(std::nan(""), 1), "NaN");
  EXPECT_EQ(fixed_number(-std::numeric_limits<double>::infinity(), 0), "-inf");
}

TEST(ReportText, EscapesTheFourHtmlCharactersOnly) {
  EXPECT_EQ(escape_html("A & B <x> \"q\" 'a'"), "A &amp; B &lt;x&gt; &quot;q&quot; 'a'");
  EXPECT_EQ(escape_html("&amp;"), "&amp;amp;");
}

TEST(ReportText, TruncatesByCharacters) {
  // The limit includes the ellipsis: twelve letters become nine plus the ellipsis, while exactly
  // ten stay whole.
  EXPECT_EQ(truncate_text("abcdefghijkl", 10), "abcdefghi\u2026");
  EXPECT_EQ(truncate_text("abcdefghij", 10), "abcdefghij");
  // Each è is two bytes in UTF-8, so counting bytes would cut at a different place.
  EXPECT_EQ(truncate_text("\u00e8\u00e8\u00e8\u00e8", 3), "\u00e8\u00e8\u2026");
  EXPECT_EQ(truncate_text("", 3), "");
}

TEST(ReportText, FormatsNumbersByLocale) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x;
    // Set together with currency in these cases: 12 then shows two decimals, while 1000 with
    // neither flag shows none. Fractions show two in any case, and 999.999 keeps them after
    // rounding up to 1000.
    bool two;
    bool currency;
    const char* it;
    const char* other;
  };
  const Case cases[] = {
      {1234.5, false, false, "1.234,50", "1,234.50"},
      {1000, false, false, "1.000", "1,000"},
      {1234567, false, false, "1.234.567", "1,234,567"},
      {-0.5, false, false, "-0,50", "-0.50"},
      {12, true, true, "12,00 \u20ac", "$12.00"},
      {-12, true, true, "-12,00 \u20ac", "$-12.00"},
      {0, false, false, "0", "0"},
      {999.999, false, false, "1.000,00", "1,000.00"},
      {inf, false, false, "inf,00", "inf.00"},
      {-inf, false, false, "-inf,00", "-inf.00"},
      {std::nan(""), false, false, "NaN,00", "NaN.00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_report_number(c.x, "it", c.two, c.currency), c.it) << c.x;
    EXPECT_EQ(format_report_number(c.x, "en", c.two, c.currency), c.other) << c.x;
  }
}

TEST(ReportText, DerivesLabelsInUnicodeUpperCase) {
  EXPECT_EQ(label_from_field("unit_price"), "UNIT PRICE");
  // The ß becomes SS, so the label can have more letters than the field name.
  EXPECT_EQ(label_from_field("città_straße"), "CITTÀ STRASSE");
}

}  // namespace
}  // namespace velmora::nodes::report_generator
