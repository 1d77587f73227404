// The JSON writers. Every number goes through write_double / plain integer digits, never
// nlohmann's dump(): signatures are computed over these bytes.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/json.h"
#include "base/json_scan.h"

namespace velmora::json {
namespace {

template <class Int>
void write_integer(Int v, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

enum class Layout { Canonical, Compact, Indented };

constexpr std::size_t kNoLimit = SIZE_MAX;

// Past `limit` bytes in `out` the writers stop where they stand: the caller drops the cut text.
void write_value(const Json& value, Layout layout, int indent, std::string& out, std::size_t limit);

void newline_indent(int indent, std::string& out) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent) * 2, ' ');
}

void write_array(const Json& value, Layout layout, int indent, std::string& out, std::size_t limit) {
  const auto& items = value.get_ref<const Json::array_t&>();
  out.push_back('[');
  bool first = true;
  for (const auto& item : items) {
    if (out.size() > limit) return;
    if (!first) out.push_back(',');
    first = false;
    if (layout == Layout::Indented) newline_indent(indent + 1, out);
    write_value(item, layout, indent + 1, out, limit);
  }
  if (layout == Layout::Indented && !items.empty()) newline_indent(indent, out);
  out.push_back(']');
}

void write_member(const std::string& key, const Json& item, Layout layout, int indent, std::string& out,
                  std::size_t limit) {
  write_string(key, out, limit);
  out.push_back(':');
  if (layout == Layout::Indented) out.push_back(' ');
  write_value(item, layout, indent, out, limit);
}

void write_object(const Json& value, Layout layout, int indent, std::string& out, std::size_t limit) {
  const auto& members = value.get_ref<const Json::object_t&>();
  out.push_back('{');
  if (layout == Layout::Canonical) {
    // std::string compares through char_traits<char>, i.e. as unsigned bytes: UTF-8 byte order.
    std::vector<const Json::object_t::value_type*> sorted;
    sorted.reserve(members.size());
    for (const auto& m : members) sorted.push_back(&m);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
    bool first = true;
    for (const auto* m : sorted) {
      if (out.size() > limit) return;
      if (!first) out.push_back(',');
      first = false;
      write_member(m->first, m->second, layout, indent, out, limit);
    }
  } else {
    bool first = true;
    for (const auto& m : members) {
      if (out.size() > limit) return;
      if (!first) out.push_back(',');
      first = false;
      if (layout == Layout::Indented) newline_indent(indent + 1, out);
      write_member(m.first, m.second, layout, indent + 1, out, limit);
    }
    if (layout == Layout::Indented && !members.empty()) newline_indent(indent, out);
  }
  out.push_back('}');
}

void write_value(const Json& value, Layout layout, int indent, std::string& out, std::size_t limit) {
  switch (value.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: write_integer(value.get<std::int64_t>(), out); return;
    case Json::value_t::number_unsigned: write_integer(value.get<std::uint64_t>(), out); return;
    case Json::value_t::number_float: write_double(value.get<double>(), out); return;
    case Json::value_t::string: write_string(value.get_ref<const std::string&>(), out, limit); return;
    case Json::value_t::array: write_array(value, layout, indent, out, limit); return;
    case Json::value_t::object: write_object(value, layout, indent, out, limit); return;
    default: out += "null"; return;  // binary and discarded values never come from our reader
  }
}

}  // namespace

void write_double(double d, std::string& out) {
  if (!std::isfinite(d)) {
    out += "null";  // JSON has no NaN or infinity
    return;
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits as d.ddde±XX, then laid out again.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e_at = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_at);
  int exponent = 0;
  std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  char digits[20];
  std::size_t n = 0;
  for (char c : mantissa)
    if (c != '.') digits[n++] = c;

  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= 0) {
      const auto int_len = static_cast<std::size_t>(exponent) + 1;
      if (n <= int_len) {
        out.append(digits, n);
        out.append(int_len - n, '0');
        out += ".0";
      } else {
        out.append(digits, int_len);
        out.push_back('.');
        out.append(digits + int_len, n - int_len);
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, n);
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits + 1, n - 1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  write_integer(exponent < 0 ? -exponent : exponent, out);
}

namespace {

// Per byte, how many bytes its escape adds: 0 for a byte that stands for itself, 1 for the
// two-character escapes, 5 for \u00xx.
constexpr std::array<unsigned char, 256> kEscapeExtra = [] {
  std::array<unsigned char, 256> extra{};
  for (int c = 0; c < 0x20; ++c) extra[c] = 5;
  for (unsigned char c : {'\b', '\t', '\n', '\f', '\r', '"', '\\'}) extra[c] = 1;
  return extra;
}();

// Per byte with a two-character escape, the character after the backslash.
constexpr std::array<char, 256> kEscapeLetter = [] {
  std::array<char, 256> letter{};
  letter['\b'] = 'b';
  letter['\t'] = 't';
  letter['\n'] = 'n';
  letter['\f'] = 'f';
  letter['\r'] = 'r';
  letter['"'] = '"';
  letter['\\'] = '\\';
  return letter;
}();

// The place in its word of the first byte string_escape_flags flagged.
[[gnu::always_inline]] inline int first_flagged_byte(std::uint64_t flags) { return std::countr_zero(flags) / 8; }

// The byte, escaped when it needs it, written at `to`; returns the end.
[[gnu::always_inline]] inline char* put_escaped_byte(char byte, char* to) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto c = static_cast<unsigned char>(byte);
  switch (kEscapeExtra[c]) {
    case 0:
      *to = byte;
      return to + 1;
    case 1:
      to[0] = '\\';
      to[1] = kEscapeLetter[c];
      return to + 2;
    default:
      to[0] = '\\';
      to[1] = 'u';
      to[2] = '0';
      to[3] = '0';
      to[4] = kHex[c >> 4];
      to[5] = kHex[c & 0xF];
      return to + 6;
  }
}

// The length of the escaped text.
std::size_t escaped_size(std::string_view s) {
  std::size_t size = s.size();
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    if (string_escape_flags(s.data() + i) == 0) continue;
    for (std::size_t k = i; k < i + 8; ++k) size += kEscapeExtra[static_cast<unsigned char>(s[k])];
  }
  for (; i < s.size(); ++i) size += kEscapeExtra[static_cast<unsigned char>(s[i])];
  return size;
}

// The escaped text of s at `to`, which has room up to room_end: at least escaped_size(s) bytes,
// and the more room beyond that, the more of the last bytes are copied a block at a time.
char* escape_into(std::string_view s, char* to, const char* room_end);

// The escaped text between quotes (when `quoted`), appended to out: measured first, so that
// out grows once (with a block's room to spare for the last bytes, given back after).
void append_escaped(std::string_view s, std::string& out, bool quoted) {
  constexpr std::size_t kSpare = 16;
  const std::size_t quotes = quoted ? 2 : 0;
  const std::size_t at = out.size();
  const std::size_t size = escaped_size(s) + quotes;
  out.resize(at + size + kSpare);
  char* to = out.data() + at;
  if (quoted) *to++ = '"';
  to = escape_into(s, to, out.data() + out.size());
  if (quoted) *to = '"';
  out.resize(at + size);
}

char* escape_into(std::string_view s, char* to, const char* room_end) {
  const char* from = s.data();
  const char* const end = from + s.size();
  // A word is copied whole before it is looked at: `to` has room for at least a byte per byte
  // left, so for the whole word. Where it holds a byte to escape, what comes before that byte
  // is kept, the byte escaped, and the next word read from the byte after it, so a text with
  // many quotes (a row shown as JSON) is still copied mostly in words.
#if defined(__SSE2__)
  while (end - from >= 16) {
    unsigned flags = string_escape_flags16(from);
    std::memcpy(to, from, 16);
    if (flags == 0) {
      from += 16;
      to += 16;
      continue;
    }
    // The block's flags still hold for the bytes after an escaped one: the next flagged byte of
    // the block is escaped without looking at the bytes again, the plain ones before it copied
    // in a word from where the last escape ended. Once the block has no flag left, its plain
    // end is read again as the start of the next block.
    for (;;) {
      const int plain = std::countr_zero(flags);
      const char byte = from[plain];
      to += plain;
      if (byte == '"' || byte == '\\') {
        // The usual escapes of a text that holds JSON (a row shown as an object): no table.
        to[0] = '\\';
        to[1] = byte;
        to += 2;
      } else {
        to = put_escaped_byte(byte, to);
      }
      from += plain + 1;
      flags >>= plain + 1;
      if (flags == 0 || end - from < 16) break;
      std::memcpy(to, from, 16);
    }
  }
  // The last bytes, fewer than a block, of a text of a block or more (a message, a row shown
  // as JSON): its last sixteen bytes are read as a block into a buffer of two, the second one
  // zero, so that what is left of them is looked at and copied like any block, without a
  // byte-by-byte end. Copies of a whole block need that much room; once the room left is
  // less, the bytes left go one by one.
  if (from != end && s.size() >= 16) {
    alignas(16) char block[32] = {};
    std::memcpy(block, end - 16, 16);
    const char* const block_end = block + 16;
    const char* at = block_end - (end - from);
    unsigned flags = string_escape_flags16(block) >> (at - block);
    while (at != block_end && room_end - to >= 16) {
      std::memcpy(to, at, 16);
      if (flags == 0) return to + (block_end - at);
      const int plain = std::countr_zero(flags);
      to = put_escaped_byte(at[plain], to + plain);
      at += plain + 1;
      flags >>= plain + 1;
    }
    for (; at != block_end; ++at) to = put_escaped_byte(*at, to);
    return to;
  }
#endif
  // A short text (a name, a label): eight bytes or more without a byte to escape are copied as
  // two words that may overlap.
  if (end - from >= 8 && end - from <= 16 && string_escape_flags(from) == 0 && string_escape_flags(end - 8) == 0) {
    const std::size_t n = static_cast<std::size_t>(end - from);
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, end - 8, 8);
    return to + n;
  }
  while (end - from >= 8) {
    const std::uint64_t flags = string_escape_flags(from);
    std::memcpy(to, from, 8);
    if (flags == 0) {
      from += 8;
      to += 8;
      continue;
    }
    const int plain = first_flagged_byte(flags);
    to = put_escaped_byte(from[plain], to + plain);
    from += plain + 1;
  }
  for (; from != end; ++from) to = put_escaped_byte(*from, to);
  return to;
}

}  // namespace

void write_string(std::string_view s, std::string& out) { append_escaped(s, out, true); }

char* write_escaped(std::string_view s, char* to) { return escape_into(s, to, to + max_escaped_size(s.size())); }

void write_escaped(std::string_view s, std::string& out) { append_escaped(s, out, false); }

void append_unescaped(std::string_view escaped, std::string& out) {
  auto hex = [](char c) {
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
  };
  std::size_t at = 0;
  while (at < escaped.size()) {
    const std::size_t backslash = escaped.find('\\', at);
    if (backslash == std::string_view::npos || backslash + 1 == escaped.size()) {
      out.append(escaped.substr(at));
      return;
    }
    out.append(escaped.substr(at, backslash - at));
    const char letter = escaped[backslash + 1];
    at = backslash + 2;
    switch (letter) {
      case 'b': out.push_back('\b'); break;
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'f': out.push_back('\f'); break;
      case 'r': out.push_back('\r'); break;
      case 'u':
        if (escaped.size() - at >= 4) {
          out.push_back(static_cast<char>(hex(escaped[at + 2]) << 4 | hex(escaped[at + 3])));
          at += 4;
        }
        break;
      default: out.push_back(letter); break;  // a quote or a backslash
    }
  }
}

void write_string(std::string_view s, std::string& out, std::size_t limit) {
  // Escapes make a text up to six times as long as its string: a long one is written a piece
  // at a time.
  constexpr std::size_t kPiece = std::size_t{64} << 10;
  out.push_back('"');
  for (std::size_t at = 0; at < s.size(); at += kPiece) {
    if (out.size() > limit) return;
    append_escaped(s.substr(at, kPiece), out, false);
  }
  out.push_back('"');
}

void write_canonical(const Json& value, std::string& out) { write_value(value, Layout::Canonical, 0, out, kNoLimit); }

std::string to_canonical(const Json& value) {
  std::string out;
  write_canonical(value, out);
  return out;
}

void write_compact(const Json& value, std::string& out) { write_value(value, Layout::Compact, 0, out, kNoLimit); }

void write_compact(const Json& value, std::string& out, std::size_t limit) {
  write_value(value, Layout::Compact, 0, out, limit);
}

std::string to_compact(const Json& value) {
  std::string out;
  write_compact(value, out);
  return out;
}

std::string to_indented(const Json& value) {
  std::string out;
  write_value(value, Layout::Indented, 0, out, kNoLimit);
  return out;
}

}  // namespace velmora::json
