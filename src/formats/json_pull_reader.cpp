// The JSON tokenizer of the typed readers. The DOM reader (parse) words its errors with it, so
// typed readers and the DOM reader accept exactly the same texts and report errors at the same
// positions.
#include <algorithm>
#include <limits>

#include "base/numbers.h"
#include "base/text.h"
#include "base/json.h"
#include "base/json_scan.h"

namespace velmora::json {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

PullReader::PullReader(std::string_view text) : text_(text) {}

Position PullReader::position_at(std::size_t consumed) const {
  consumed = std::min(consumed, text_.size());
  std::string_view before = text_.substr(0, consumed);
  std::size_t last_newline = before.rfind('\n');
  std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  Position pos;
  pos.line = 1 + static_cast<std::uint64_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  pos.column = consumed - line_start;
  return pos;
}

Error PullReader::error_at(std::string_view message, std::size_t consumed) const {
  return make_error(with_position(message, position_at(consumed)));
}

// Counts the byte at pos_ as consumed, so the column names the offending byte; error() stops at
// what has been consumed already. With pos_ 1 in "[x", this gives column 2 and error() column 1.
Error PullReader::peek_error(std::string_view message) const { return error_at(message, pos_ + 1); }

Error PullReader::error(std::string_view message) const { return error_at(message, pos_); }

Position PullReader::position() const { return position_at(pos_); }

// Brings pos_ to the next significant byte. Repeating it changes nothing, so peek can be followed
// by a read that settles again.
Result<void> PullReader::settle() {
  if (pos_ == 0 && text_.starts_with(kBom)) return peek_error("byte order mark (U+FEFF) not allowed");
  while (pos_ < text_.size() && is_json_space(text_[pos_])) ++pos_;
  // next_key leaves the colon unread, and it is taken here, when the value is asked for. A missing
  // colon is therefore reported by the call after next_key.
  if (colon_pending_) {
    if (pos_ == text_.size()) return error("EOF while parsing an object");
    if (text_[pos_] != ':') return peek_error("expected `:`");
    ++pos_;
    colon_pending_ = false;
    while (pos_ < text_.size() && is_json_space(text_[pos_])) ++pos_;
  }
  return {};
}

// Consumes no token and judges by the first byte alone: "nope" answers Null, and scan_literal
// finds the mismatch later. A stray comma or colon is "expected value".
Result<PullReader::Token> PullReader::peek() {
  if (auto s = settle(); !s) return std::move(s).take_error();
  if (pos_ == text_.size()) return Token::End;
  switch (text_[pos_]) {
    case 'n': return Token::Null;
    case 't': return Token::True;
    case 'f': return Token::False;
    case '"': return Token::String;
    case '[': return Token::BeginArray;
    case ']': return Token::EndArray;
    case '{': return Token::BeginObject;
    case '}': return Token::EndObject;
    default:
      if (text_[pos_] == '-' || is_json_digit(text_[pos_])) return Token::Number;
      return peek_error("expected value");
  }
}

Result<void> PullReader::enter(char open) {
  if (auto s = settle(); !s) return s;
  if (pos_ == text_.size() || text_[pos_] != open) return unexpected_type(open == '[' ? "a sequence" : "a map");
  // Tested before the bracket is consumed, so the error points at the bracket. The matching
  // decrement is in next_element or next_key, when they meet the closing bracket.
  if (depth_ >= kMaxDepth) return peek_error("recursion limit exceeded");
  ++depth_;
  ++pos_;
  first_ = true;
  return {};
}

Result<void> PullReader::begin_array() { return enter('['); }
Result<void> PullReader::begin_object() { return enter('{'); }

// On true the reader stands before an element, which the caller must read in full before calling
// again. For [1,2] the answers are true before 1, true before 2 once the comma is taken, then
// false with the bracket consumed.
Result<bool> PullReader::next_element() {
  if (auto s = settle(); !s) return std::move(s).take_error();
  if (pos_ == text_.size()) return error("EOF while parsing a list");
  const char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    // One flag serves all depths. After the inner array of [[],2] closes, the outer one has had an
    // element, so a comma must come next; left true, the flag would offer that comma as an
    // element.
    first_ = false;
    return false;
  }
  // No comma is due before the first element. What stands here is not checked: in [,1] the read of
  // the element fails with "expected value".
  if (first_) {
    first_ = false;
    return true;
  }
  if (c != ',') return peek_error("expected `,` or `]`");
  ++pos_;
  while (pos_ < text_.size() && is_json_space(text_[pos_])) ++pos_;
  if (pos_ < text_.size() && text_[pos_] == ']') return peek_error("trailing comma");
  return true;
}

// For a caller that wants no more elements. If there is another, next_element has already taken
// its comma, and the error points at the element's first byte.
Result<void> PullReader::end_array() {
  auto more = next_element();
  if (!more) return std::move(more).take_error();
  if (*more) return peek_error("trailing characters");
  return {};
}

// An empty optional means the object was closed; a key of "" comes back as an optional holding an
// empty string. The value must be read before the next call.
Result<std::optional<std::string>> PullReader::next_key() {
  if (auto s = settle(); !s) return std::move(s).take_error();
  if (pos_ == text_.size()) return error("EOF while parsing an object");
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    --depth_;
    first_ = false;
    return std::optional<std::string>();
  }
  if (!first_) {
    if (c != ',') return peek_error("expected `,` or `}`");
    ++pos_;
    while (pos_ < text_.size() && is_json_space(text_[pos_])) ++pos_;
    if (pos_ == text_.size()) return error("EOF while parsing a value");
    c = text_[pos_];
    if (c == '}') return peek_error("trailing comma");
  }
  first_ = false;
  if (c != '"') return peek_error("key must be a string");
  auto key = scan_string();
  if (!key) return std::move(key).take_error();
  colon_pending_ = true;
  return std::optional<std::string>(std::move(*key));
}

// Expects pos_ on the opening quote. Plain ASCII is copied in whole runs; a quote, backslash,
// control byte or non-ASCII byte ends the run and is handled by itself.
Result<std::string> PullReader::scan_string() {
  ++pos_;  // the opening quotation mark
  std::string out;
  for (;;) {
    const std::size_t run = pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++pos_;
    }
    out.append(text_.data() + run, pos_ - run);
    if (pos_ == text_.size()) return error("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c < 0x20) return peek_error("control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      const std::size_t n = text::utf8_sequence_length(text_, pos_);
      if (n == 0) return peek_error("invalid UTF-8 in string");
      out.append(text_.data() + pos_, n);
      pos_ += n;
      continue;
    }
    // A backslash escape.
    ++pos_;
    if (pos_ == text_.size()) return error("EOF while parsing a string");
    // The escape letter is consumed here, so the "invalid escape" at the end of the switch uses
    // error() and still points at that letter.
    const char e = text_[pos_++];
    if (const int escaped = json_short_escape(e); escaped >= 0) {
      out.push_back(static_cast<char>(escaped));
      continue;
    }
    switch (e) {
      case 'u': {
        // Each digit shifts the value by four bits: 0041 passes through 0, 0 and 4 to 0x41. Fewer
        // than four digits is an error.
        auto read_hex4 = [&]() -> Result<char32_t> {
          char32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            if (pos_ == text_.size()) return error("EOF while parsing a string");
            const int h = json_hex_digit(text_[pos_]);
            if (h < 0) return peek_error("invalid escape");
            ++pos_;
            v = (v << 4) | static_cast<char32_t>(h);
          }
          return v;
        };
        auto unit = read_hex4();
        if (!unit) return std::move(unit).take_error();
        char32_t cp = *unit;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone trailing surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
            return error("lone leading surrogate in hex escape");
          pos_ += 2;
          auto low = read_hex4();
          if (!low) return std::move(low).take_error();
          if (*low < 0xDC00 || *low > 0xDFFF) return error("lone leading surrogate in hex escape");
          // Joins the ten low bits of each half: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
        }
        text::append_utf8(out, cp);
        break;
      }
      default:
        return error("invalid escape");
    }
  }
}

// Expects pos_ on a minus sign or digit and checks the grammar before converting. What follows the
// number is left to the next call: "12x" yields 12 here.
Result<Json> PullReader::scan_number() {
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  auto digits = [&] {
    std::size_t n = 0;
    while (pos_ < text_.size() && is_json_digit(text_[pos_])) ++pos_, ++n;
    return n;
  };
  auto bad_number = [&]() -> Error {
    return pos_ == text_.size() ? error("EOF while parsing a value") : peek_error("invalid number");
  };
  if (pos_ == text_.size() || !is_json_digit(text_[pos_])) return bad_number();
  // A leading zero must stand alone: "0" and "0.5" pass, "01" fails at the 1.
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < text_.size() && is_json_digit(text_[pos_])) return peek_error("invalid number");
  } else {
    digits();
  }
  bool integral = true;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    integral = false;
    if (digits() == 0) return bad_number();
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    // An exponent makes the number a double even when its value is whole, so read_u64 refuses 1e2.
    integral = false;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (digits() == 0) return bad_number();
  }
  auto value = number_document(text_.substr(start, pos_ - start), integral);
  if (!value) return error("number out of range");
  return std::move(*value);
}

// Whole numbers stay exact while they fit 64 bits: 18446744073709551615 is kept unsigned, one more
// becomes a double. Nothing is returned if the double overflows.
std::optional<Json> number_document(std::string_view token, bool integral) {
  const bool negative = token.starts_with('-');
  if (integral) {
    if (auto magnitude = numbers::parse_u64(token.substr(negative ? 1 : 0))) {
      if (!negative) return Json(*magnitude);
      // "-0" stays a negative zero: it is a double, not the integer 0.
      if (*magnitude == 0) return Json(-0.0);
      constexpr auto kMinMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
      // The subtraction wraps in unsigned arithmetic, so 5 becomes 2^64 - 5 and casts to -5. A
      // magnitude of 2^63 maps to itself and casts to the lowest int64, which negating a signed
      // value could not reach.
      if (*magnitude <= kMinMagnitude) return Json(static_cast<std::int64_t>(0 - *magnitude));
    }
    // Beyond the 64-bit integers: read as a double below.
  }
  auto value = numbers::parse_float(token);
  if (!value || value->overflowed) return std::nullopt;
  return Json(value->value);
}

// Advances letter by letter, so the error names the first wrong byte: the x in "nux".
Result<void> PullReader::scan_literal(std::string_view word) {
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (pos_ == text_.size()) return error("EOF while parsing a value");
    if (text_[pos_] != word[i]) return peek_error("expected value");
    ++pos_;
  }
  return {};
}

Result<std::string> PullReader::read_string(std::string_view expected) {
  if (auto s = settle(); !s) return std::move(s).take_error();
  if (pos_ == text_.size() || text_[pos_] != '"') return unexpected_type(expected);
  return scan_string();
}

Result<bool> PullReader::read_bool(std::string_view expected) {
  auto t = peek();
  if (!t) return std::move(t).take_error();
  if (*t != Token::True && *t != Token::False) return unexpected_type(expected);
  if (auto r = scan_literal(*t == Token::True ? "true" : "false"); !r) return std::move(r).take_error();
  return *t == Token::True;
}

Result<void> PullReader::read_null(std::string_view expected) {
  auto t = peek();
  if (!t) return std::move(t).take_error();
  if (*t != Token::Null) return unexpected_type(expected);
  return scan_literal("null");
}

Result<std::uint64_t> PullReader::read_u64(std::string_view expected) {
  auto t = peek();
  if (!t) return std::move(t).take_error();
  if (*t != Token::Number) return unexpected_type(expected);
  auto n = scan_number();
  if (!n) return std::move(n).take_error();
  // The stored kind picks the message: -5 is an invalid value, while 1.5 and -0, both doubles, are
  // an invalid type.
  if (n->is_number_unsigned()) return n->get<std::uint64_t>();
  if (n->is_number_integer()) return error(invalid_value(describe(*n), expected));
  return error(invalid_type(describe(*n), expected));
}

Result<std::int64_t> PullReader::read_i64(std::string_view expected) {
  auto t = peek();
  if (!t) return std::move(t).take_error();
  if (*t != Token::Number) return unexpected_type(expected);
  auto n = scan_number();
  if (!n) return std::move(n).take_error();
  if (n->is_number_unsigned()) {
    const auto u = n->get<std::uint64_t>();
    // Non-negative numbers arrive unsigned, so the upper bound is tested before the cast:
    // 9223372036854775808 is refused.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return error(invalid_value(describe(*n), expected));
    return static_cast<std::int64_t>(u);
  }
  if (n->is_number_integer()) return n->get<std::int64_t>();
  return error(invalid_type(describe(*n), expected));
}

Result<Json> PullReader::read_number() {
  auto t = peek();
  if (!t) return std::move(t).take_error();
  if (*t != Token::Number) return unexpected_type("a number");
  return scan_number();
}

Result<void> PullReader::skip_value() {
  // The value is read and dropped, so a failure inside it is returned just as for a wanted value.
  auto v = read_value();
  if (!v) return std::move(v).take_error();
  return {};
}

// Call after the top-level value: only whitespace may remain.
Result<void> PullReader::finish() {
  if (auto s = settle(); !s) return s;
  if (pos_ != text_.size()) return peek_error("trailing characters");
  return {};
}

// Builds the error for a value of the wrong kind. Containers are named without being read; scalars
// are read so that the message can describe them, and a malformed one reports its own syntax error
// instead.
Error PullReader::unexpected_type(std::string_view expected) {
  auto t = peek();
  if (!t) return std::move(t).take_error();
  switch (*t) {
    case Token::BeginArray: return error(invalid_type("sequence", expected));
    case Token::BeginObject: return error(invalid_type("map", expected));
    case Token::End: return error("EOF while parsing a value");
    case Token::EndArray:
    case Token::EndObject: return peek_error("expected value");
    default: {
      auto v = read_value();
      if (!v) return std::move(v).take_error();
      return error(invalid_type(describe(*v), expected));
    }
  }
}

}  // namespace velmora::json
