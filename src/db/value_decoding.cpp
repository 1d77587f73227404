/*
 * Decodes raw database bytes into plan values and maps result columns to row fields. For a
 * PostgreSQL NUMERIC, read_pg_numeric checks and unpacks the bytes, and pg_numeric_to_value then
 * tries to build an exact Decimal. Whatever does not fit goes to pg_numeric_to_text, which reads
 * the same bytes again. ResultLayout::of works apart from this, on column names alone.
 */
#include "db/value_decoding.h"

#include <charconv>
#include <string>

#include "base/hex.h"
#include "base/numbers.h"
#include "base/text.h"

namespace velmora::db {

plan::Value bytes_to_text(std::string_view bytes) {
  // The bytes 00 ff, for example, become the text \x00ff.
  if (bytes.find('\0') == std::string_view::npos && text::is_valid_utf8(bytes)) return plan::Value::string(std::string(bytes));
  std::string out = "\\x" + hex::encode_lower(bytes);
  return plan::Value::string(std::move(out));
}

double widen_float32_via_text(float f) {
  char buf[64];
  // to_chars writes the shortest text that identifies the float. A plain cast of 0.1f would give
  // 0.10000000149011612, but reading "0.1" back as a double gives 0.1.
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  if (r.ec == std::errc()) {
    double d = 0;
    auto back = std::from_chars(buf, r.ptr, d);
    if (back.ec == std::errc() && back.ptr == r.ptr) return d;
  }
  return static_cast<double>(f);
}

namespace {

std::uint16_t read_be16(std::string_view b, std::size_t at) {
  // The casts to unsigned char stop bytes from 0x80 up being sign-extended where char is signed.
  // The caller makes sure that at + 1 is within b.
  return static_cast<std::uint16_t>((static_cast<unsigned char>(b[at]) << 8) | static_cast<unsigned char>(b[at + 1]));
}

// Digits are in base 10000, and digits[i] counts 10000^(weight - i). 12345.67 is digits {1, 2345,
// 6700} with weight 1 and dscale 2.
struct PgNumeric {
  std::vector<std::uint16_t> digits;
  std::int16_t weight = 0;
  std::uint16_t sign = 0;
  std::uint16_t dscale = 0;
};

// Header and digits, or nullopt; special values keep an empty digit list.
std::optional<PgNumeric> read_pg_numeric(std::string_view b) {
  if (b.size() < 8) return std::nullopt;
  PgNumeric n;
  std::uint16_t count = read_be16(b, 0);
  n.weight = static_cast<std::int16_t>(read_be16(b, 2));
  n.sign = read_be16(b, 4);
  n.dscale = read_be16(b, 6);
  if (n.sign == 0xC000 || n.sign == 0xD000 || n.sign == 0xF000) return n;
  if (n.sign != 0x0000 && n.sign != 0x4000) return std::nullopt;
  if (count > 32767) return std::nullopt;
  if (b.size() < 8 + 2 * static_cast<std::size_t>(count)) return std::nullopt;
  n.digits.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint16_t d = read_be16(b, 8 + 2 * i);
    // Keeps each group to four characters; a longer one would make 4 - group.size() wrap around in
    // pg_numeric_to_text.
    if (d > 9999) return std::nullopt;
    n.digits.push_back(d);
  }
  return n;
}

// Groups outside the stored list count as zero, because PostgreSQL leaves out zero groups at
// either end: 10000 is the single digit 1 with weight 1.
std::uint16_t digit_at(const PgNumeric& n, std::int64_t index) {
  if (index < 0 || index >= static_cast<std::int64_t>(n.digits.size())) return 0;
  return n.digits[static_cast<std::size_t>(index)];
}

}  // namespace

plan::Value pg_numeric_to_text(std::string_view bytes) {
  auto n = read_pg_numeric(bytes);
  if (!n) return plan::Value();
  if (n->sign == 0xC000) return plan::Value::string("NaN");
  if (n->sign == 0xD000) return plan::Value::string("Infinity");
  if (n->sign == 0xF000) return plan::Value::string("-Infinity");
  std::string out;
  if (n->weight < 0) {
    out = "0";
  } else {
    for (std::int64_t i = 0; i <= n->weight; ++i) {
      std::string group = std::to_string(digit_at(*n, i));
      // Every group but the first is padded to four digits, so {1, 23} with weight 1 gives
      // "10023".
      if (i > 0) out.append(4 - group.size(), '0');
      out += group;
    }
  }
  if (n->dscale > 0) {
    std::string frac;
    // May start at a negative index: {1234} with weight -2 and dscale 8 yields "0000" and then
    // "1234", so 0.00001234.
    for (std::int64_t pos = static_cast<std::int64_t>(n->weight) + 1; frac.size() < n->dscale; ++pos) {
      std::string group = std::to_string(digit_at(*n, pos));
      frac.append(4 - group.size(), '0');
      frac += group;
    }
    out += '.';
    // Digits past dscale are cut off, not rounded.
    out.append(frac, 0, n->dscale);
  }
  // A value that shows as zero gets no minus sign.
  if (n->sign == 0x4000 && out.find_first_of("123456789") != std::string::npos) out.insert(out.begin(), '-');
  return plan::Value::string(std::move(out));
}

plan::Value pg_numeric_to_value(std::string_view bytes) {
  auto n = read_pg_numeric(bytes);
  if (!n || n->sign > 0x4000 || n->dscale > plan::Decimal::kMaxScale) return pg_numeric_to_text(bytes);
  // The mantissa at scale 4 * (whole fraction groups), then brought down to the display scale.
  const std::int64_t frac_groups = (n->dscale + 3) / 4;
  const unsigned __int128 limit = (static_cast<unsigned __int128>(1) << 96);
  unsigned __int128 m = 0;
  // For 12345.67, m runs through 1, 12345 and 123456700; the drop loop below then removes two
  // zeros, leaving 1234567 at scale 2.
  for (std::int64_t k = n->weight; k >= -frac_groups; --k) {
    // Tested before multiplying, so m cannot overflow 128 bits. The bound is looser than limit
    // because up to three trailing zeros are still to be dropped.
    if (m > limit * 10000) return pg_numeric_to_text(bytes);
    m = m * 10000 + digit_at(*n, n->weight - k);
  }
  for (std::size_t i = 0; i < n->digits.size(); ++i)
    if (static_cast<std::int64_t>(i) > n->weight + frac_groups && n->digits[i] != 0) return pg_numeric_to_text(bytes);
  if (n->weight < -frac_groups) {
    // Every digit lies below the display scale: the value shows as zero.
    m = 0;
  }
  for (std::int64_t drop = frac_groups * 4 - n->dscale; drop > 0; --drop) {
    // A nonzero digit below the display scale would be lost, so the value goes out as text
    // instead.
    if (m % 10 != 0) return pg_numeric_to_text(bytes);
    m /= 10;
  }
  if (m >= limit) return pg_numeric_to_text(bytes);
  auto d = plan::Decimal::from_parts(m, n->dscale, n->sign == 0x4000 && m != 0);
  if (!d) return pg_numeric_to_text(bytes);
  return plan::Value::decimal(*d);
}

// The names a, b, a give a schema of a, b and the positions 0, 1, 0.
ResultLayout ResultLayout::of(const std::vector<std::string>& column_names) {
  ResultLayout layout;
  layout.schema = plan::empty_row_schema();
  layout.position.reserve(column_names.size());
  for (const std::string& name : column_names) {
    if (auto at = layout.schema->find(name)) {
      layout.position.push_back(*at);
      continue;
    }
    layout.schema = plan::extend_row_schema(layout.schema, name);
    layout.position.push_back(layout.schema->size() - 1);
  }
  return layout;
}

}  // namespace velmora::db
