#pragma once
// The JSON layer. nlohmann::ordered_json is the document type, but reading and number
// writing are ours: nlohmann's parser turns "-0" into integer 0 and skips a BOM, and its
// dump() lays numbers out differently from what signatures and stored files expect.
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_storage.h"
#include "base/relaxed_cell.h"
#include "base/result.h"

namespace velmora::json {

// Members in document order; parts allocated through DocumentAllocator (base/json_storage.h).
using Json = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, std::int64_t, std::uint64_t,
                                  double, DocumentAllocator>;

// Every document that comes from outside (artifact, plan, profile, configuration, trust
// store, row data) is read with at most this many nested arrays/objects; one more level
// fails with "recursion limit exceeded".
inline constexpr int kMaxDepth = 127;

struct Position {
  std::uint64_t line = 1;    // from 1
  std::uint64_t column = 0;  // from 1; 0 before anything was read on the line
};

// "{message} at line {line} column {column}"
std::string with_position(std::string_view message, Position pos);

// Reads exactly one document from the whole text (JSON white space may surround it).
// UTF-8 validated, a BOM is an error, numbers: non-negative integers up to 2^64-1 are
// unsigned, negative integers down to -2^63 signed, everything else (fraction, exponent,
// larger magnitude, "-0") double; a repeated key keeps its first position and takes the
// last value. Errors carry " at line {} column {}".
Result<Json> parse(std::string_view text);
// The same, and every member the text gives more than once is listed (once) by its JSON
// Pointer from the document's root ("/a/0/b", "~" and "/" in keys written "~0" and "~1"), in
// the order the repeats are met: the document alone cannot tell a member was repeated.
Result<Json> parse(std::string_view text, std::vector<std::string>* repeated_members);
// The same, and whether write_compact of the document gives back exactly `text` (no white
// space, numbers and escapes already in the written layout, no repeated key), so that a
// caller that needs both may keep the text instead of writing it again. False is always a
// safe answer: it only costs the writing.
Result<Json> parse(std::string_view text, bool& text_is_compact);

// Whether a holder may keep `text` in place of its document and read members straight from
// it: parse reads it, write_compact gives it back unchanged, and every object in it has at most
// 16 members under distinct keys without escapes or bytes past ASCII. False is always a safe
// answer: the text is then parsed as usual.
bool is_plain_compact(std::string_view text);
// Where the members of such a text's object are, so that one is found without going over the
// text: for each member in text order the offsets of its key's first byte, of its value's first
// byte (the key ends two bytes before, at the quote and the colon) and of the byte after its
// value. Noted only for an object of fewer than 64 KiB of text.
struct PlainCompactMembers {
  static constexpr std::size_t kMost = 16;
  std::uint8_t count = 0;
  bool noted = false;
  std::array<std::array<std::uint16_t, 3>, kMost> places;
};
bool is_plain_compact(std::string_view text, PlainCompactMembers& members);
// In a text is_plain_compact accepted whose value is an object: the text of the value of the
// member `key`, which is itself such a text; nullopt when there is no such member or the value
// is no object.
std::optional<std::string_view> plain_compact_member(std::string_view text, std::string_view key);
// Where a lookup of one key found its member last time, among the noted places: records read one
// after another mostly hold it at the same place, so that place is looked at first. Any thread
// may update it (relaxed): a stale place only costs the search.
class PlainCompactHint {
 public:
  std::size_t get() const { return place_.load(); }
  void set(std::size_t place) { place_.store(static_cast<std::uint8_t>(place)); }

 private:
  RelaxedCell<std::uint8_t> place_;
};

// The same from the places is_plain_compact noted, the hinted place first.
inline std::optional<std::string_view> plain_compact_member(std::string_view text, std::string_view key,
                                                            std::span<const std::array<std::uint16_t, 3>> places,
                                                            PlainCompactHint* hint = nullptr) {
  auto at = [&](std::size_t i) -> std::optional<std::string_view> {
    const auto& [key_begin, value_begin, value_end] = places[i];
    if (static_cast<std::size_t>(value_begin - 2 - key_begin) != key.size() ||
        std::memcmp(text.data() + key_begin, key.data(), key.size()) != 0)
      return std::nullopt;
    return std::string_view(text.data() + value_begin, static_cast<std::size_t>(value_end - value_begin));
  };
  const std::size_t first = hint ? hint->get() : 0;
  if (first < places.size()) {
    if (auto found = at(first)) return found;
  }
  for (std::size_t i = 0; i < places.size(); ++i) {
    if (i == first) continue;
    if (auto found = at(i)) {
      if (hint) hint->set(i);
      return found;
    }
  }
  return std::nullopt;
}

// Canonical form: no white space, object members sorted by the bytes of their keys at every
// depth, the canonical escapes, the shared number layout.
void write_canonical(const Json& value, std::string& out);
std::string to_canonical(const Json& value);
// Member order kept, no white space.
void write_compact(const Json& value, std::string& out);
// The same, stopped once `out` holds more than `limit` bytes (a bound on what one text may
// become): `out` is then longer than `limit` and holds a cut text.
void write_compact(const Json& value, std::string& out, std::size_t limit);
std::string to_compact(const Json& value);
// Two-space indentation, ": " between key and value, "[]" and "{}" for empty containers,
// no final line feed (the trust store's saved form).
std::string to_indented(const Json& value);

// The one number layout: integers in plain decimal; doubles in the shortest round-trip
// digits, positional with a fraction when the decimal exponent is from -5 to 15
// ("1.0", "0.00001"), else "d.ddde+X" ("1e+16", "1.5e-7"); "0.0" and "-0.0".
void write_double(double d, std::string& out);
// A JSON string with the canonical escapes: \" \\ \b \t \n \f \r, other controls as
// \u00xx in lower-case hex; "/", DEL and non-ASCII raw.
void write_string(std::string_view s, std::string& out);
// The same, stopped once `out` holds more than `limit` bytes.
void write_string(std::string_view s, std::string& out, std::size_t limit);
// The text between the quotes of write_string, written at `to`, which has room for
// max_escaped_size(s.size()) bytes; returns the end of what was written. For writers that
// gather a line in a buffer of their own.
char* write_escaped(std::string_view s, char* to);
constexpr std::size_t max_escaped_size(std::size_t n) { return 6 * n; }  // every byte a \u00xx
// The same text appended to out.
void write_escaped(std::string_view s, std::string& out);
// The text write_escaped was given, appended to out: the escapes it writes undone, and only
// those (a \u escape is read as the one byte 00xx it stands for).
void append_unescaped(std::string_view escaped, std::string& out);

// Texts of typed readers, so every reader words its errors alike.
// describe(): null, boolean `true`, integer `-1`, floating point `2.5`, string "x",
// sequence, map.
std::string describe(const Json& value);
std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string invalid_length(std::uint64_t len, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// "unknown variant `{name}`, expected {expected}", expected as given.
std::string unknown_variant(std::string_view name, std::string_view expected);
// The same with the accepted names listed: "`a`"; "`a` or `b`"; "one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view name, std::initializer_list<std::string_view> accepted);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> accepted);
std::string expected_names(std::initializer_list<std::string_view> accepted);
std::string expected_names(std::span<const std::string_view> accepted);
// Describes a string the way error texts quote it: "string \"x\"" with quotes, backslashes and
// control characters escaped.
std::string describe_string(std::string_view s);
// Error-text form of a double: shortest digits, positional, ".0" on integral values.
std::string describe_float(double d);

// Pull reader for typed readers (plan, expressions, statements): they walk the text token
// by token so each error carries the position where the reader stood, as the DOM reader's
// do. Position is that of the last byte consumed: a typed error raised right after reading a
// value (or after the "]" / "}" that ended a container) points at its last byte.
//
// A serde-like reader of a record looks like this:
//   switch (peek) { case BeginObject: begin_object(); while (auto key = next_key()) {...}
//                   case BeginArray:  begin_array(); for each member: next_element() ...;
//                                     end_array();
//                   default: return unexpected_type("struct X"); }
// Unknown members are dropped with skip_value(). The ":" after a key is consumed by the
// first read of the member's value, so an error about the key itself points at the key.
class PullReader {
 public:
  enum class Token { Null, True, False, Number, String, BeginArray, EndArray, BeginObject, EndObject, End };

  explicit PullReader(std::string_view text);

  // Skips white space, returns the next token kind without consuming it. Syntax errors
  // (including a BOM, bad UTF-8, "recursion limit exceeded") come back as errors with
  // their position.
  Result<Token> peek();

  Result<void> begin_array();   // consumes "["; "recursion limit exceeded" past kMaxDepth
  Result<void> begin_object();  // consumes "{"; "recursion limit exceeded" past kMaxDepth
  // Inside an array: true when another element follows (consumes "," as needed),
  // false when "]" was consumed.
  Result<bool> next_element();
  // Inside an object: the next key (consumes the key), or nullopt when "}" was consumed.
  Result<std::optional<std::string>> next_key();
  // Ends an array whose elements the caller has all read: "]" must follow; another element
  // gives "trailing characters".
  Result<void> end_array();

  // Typed reads. When the next value is of another kind they fail with
  // "invalid type: {found}, expected {expected}" (see unexpected_type).
  Result<std::string> read_string(std::string_view expected = "a string");
  Result<bool> read_bool(std::string_view expected = "a boolean");
  Result<void> read_null(std::string_view expected = "unit");
  // An integer 0..2^64-1. A negative integer gives "invalid value", other kinds "invalid type".
  Result<std::uint64_t> read_u64(std::string_view expected = "u64");
  // An integer -2^63..2^63-1. An integer out of range gives "invalid value".
  Result<std::int64_t> read_i64(std::string_view expected = "i64");
  Result<Json> read_number();  // an unsigned, signed or double document
  Result<Json> read_value();   // any whole value as a document
  // The same, listing repeated members as parse does, by pointers relative to this value.
  Result<Json> read_value(std::vector<std::string>* repeated_members);
  Result<void> skip_value();   // any whole value, dropped
  // After the top-level value: only white space may follow, else "trailing characters".
  Result<void> finish();

  // "invalid type: {description of the next value}, expected {expected}". A scalar is
  // consumed first (so the position is its last byte); an array or object is not. A syntax
  // error met on the way is returned instead.
  Error unexpected_type(std::string_view expected);

  Position position() const;
  // with_position(message, position()) as an Error.
  Error error(std::string_view message) const;

 private:
  Result<void> settle();  // skips white space and the pending ":" after a key
  Result<Json> read_value_at(std::string& pointer, std::vector<std::string>* repeated_members);
  Result<void> enter(char open);
  Result<std::string> scan_string();
  Result<Json> scan_number();
  Result<void> scan_literal(std::string_view word);
  Position position_at(std::size_t consumed) const;
  Error error_at(std::string_view message, std::size_t consumed) const;
  Error peek_error(std::string_view message) const;  // points at the next byte

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool first_ = false;          // the container just opened has had no element yet
  bool colon_pending_ = false;  // a key was read; its ":" is not consumed yet
};

}  // namespace velmora::json
