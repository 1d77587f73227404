/*
 * Checks how PostgreSQL's binary values are decoded, mostly numeric, which becomes text or a
 * decimal value. Inputs are built byte by byte with numeric_bytes, and results are compared
 * through show_value, which puts the value's kind before its text. Malformed or undecodable input
 * is expected to give Null.
 */
#include <gtest/gtest.h>

#include <string>

#include "db/postgres_decoding.h"
#include "db/value_decoding.h"
#include "support/show_value.h"

namespace velmora::db {
namespace {

// Builds the binary numeric layout: four big-endian 16-bit words (digit count, weight, sign,
// dscale), then the digits in base 10000. The weight is the power of 10000 that the first digit
// stands for.
std::string numeric_bytes(std::vector<std::uint16_t> digits, std::int16_t weight, std::uint16_t sign, std::uint16_t dscale) {
  std::string b;
  auto put = [&](std::uint16_t v) {
    b.push_back(static_cast<char>(v >> 8));
    b.push_back(static_cast<char>(v & 0xFF));
  };
  put(static_cast<std::uint16_t>(digits.size()));
  put(static_cast<std::uint16_t>(weight));
  put(sign);
  put(dscale);
  for (auto d : digits) put(d);
  return b;
}

TEST(ValueDecoding, NumericText) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // Digits 1 and 500 at weight 0 mean 1 + 500/10000, or 1.05 with two decimals. A single 1000 at
  // weight -2 is 1000/10000^2, or 0.00001. A negative zero loses its sign.
  const Case cases[] = {
      {numeric_bytes({1, 500}, 0, 0, 2), "1.05"},
      {numeric_bytes({5000}, -1, 0, 1), "0.5"},
      {numeric_bytes({1000}, -2, 0, 5), "0.00001"},
      {numeric_bytes({12, 3456}, 1, 0x4000, 0), "-123456"},
      {numeric_bytes({}, 0, 0x4000, 2), "0.00"},
      {numeric_bytes({}, 0, 0xC000, 0), "NaN"},
      {numeric_bytes({}, 0, 0xD000, 0), "Infinity"},
      {numeric_bytes({}, 0, 0xF000, 0), "-Infinity"},
  };
  for (const Case& c : cases) EXPECT_EQ(velmora::testing::show_value(pg_numeric_to_text(c.bytes)), "String:" + c.text) << c.text;
  EXPECT_TRUE(pg_numeric_to_text("\x00\x01").is_null());
  // A base-10000 digit ends at 9999, so 10000 makes the whole value Null, as does an unknown sign
  // word.
  EXPECT_TRUE(pg_numeric_to_text(numeric_bytes({10000}, 0, 0, 0)).is_null());
  EXPECT_TRUE(pg_numeric_to_text(numeric_bytes({1}, 0, 0x1234, 0)).is_null());
}

TEST(ValueDecoding, NumericAsDecimalWhenItFits) {
  EXPECT_EQ(velmora::testing::show_value(pg_numeric_to_value(numeric_bytes({12, 5000}, 0, 0, 2))), "Decimal:12.50");
  EXPECT_EQ(velmora::testing::show_value(pg_numeric_to_value(numeric_bytes({12, 3456}, 1, 0x4000, 0))), "Decimal:-123456");
  EXPECT_EQ(velmora::testing::show_value(pg_numeric_to_value(numeric_bytes({5000}, -1, 0, 1))), "Decimal:0.5");
  // 40 digits: more than the decimal holds, so the full text with exactly dscale decimals.
  std::vector<std::uint16_t> forty(10, 1234);
  EXPECT_EQ(velmora::testing::show_value(pg_numeric_to_value(numeric_bytes(forty, 9, 0, 2))),
            "String:1234123412341234123412341234123412341234.00");
}

TEST(ValueDecoding, BytesFloatsAndTypes) {
  using namespace std::string_literals;
  EXPECT_EQ(velmora::testing::show_value(bytes_to_text("abc")), "String:abc");
  // The s suffix keeps the leading zero byte in the string. Bytes that are not text come out as
  // hex after \x.
  EXPECT_EQ(velmora::testing::show_value(bytes_to_text("\x00\x41\xff"s)), "String:\\x0041ff");
  EXPECT_EQ(velmora::testing::show_value(bytes_to_text("")), "String:");
  // Widening 0.1f directly would give about 0.100000001; going through its short text gives the
  // double nearest to 0.1.
  EXPECT_EQ(widen_float32_via_text(0.1f), 0.1);
  EXPECT_EQ(pg_builtin_type_name(1007).value_or("?"), "int4[]");
  EXPECT_FALSE(pg_builtin_type_name(999999).has_value());
  // An unlisted type: its bytes as text when they are text, else Null.
  EXPECT_EQ(velmora::testing::show_value(decode_postgres_value(999999, std::string_view("happy"))), "String:happy");
  EXPECT_TRUE(decode_postgres_value(999999, std::string_view("a\0b"s)).is_null());
  EXPECT_TRUE(decode_postgres_value(23, std::nullopt).is_null());
}

}  // namespace
}  // namespace velmora::db
