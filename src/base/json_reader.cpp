// The DOM reader: whole documents read in one pass, or by the pull reader's tokenizer when the
// text has an error to word or repeated members to list.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/json_scan.h"
#include "base/text.h"

namespace velmora::json {
namespace {

using GatheredMembers = std::vector<std::pair<std::string, Json>>;

// The lists objects gather their members in: one per nesting depth and thread, kept from one
// object to the next, so that reading a small object per line allocates no list of its own.
GatheredMembers& gathered_members_at(int depth) {
  thread_local std::array<GatheredMembers, kMaxDepth + 1> by_depth;
  return by_depth[static_cast<std::size_t>(depth)];
}

// Where each key's value goes, for members kept in text order: a repeated key keeps its first
// position and takes the last value. Large objects get an index so reading stays linear.
// `Members` is a list of its own (keys that move) or an object's own members (constant keys).
template <class Members>
class MemberSlots {
 public:
  explicit MemberSlots(Members& members) : members_(members) {}

  // The member already there under `key`, whose value the caller replaces, or null.
  Json* existing(std::string_view key) {
    if (index_) {
      auto it = index_->find(std::string(key));
      return it == index_->end() ? nullptr : &members_.begin()[it->second].second;
    }
    for (auto& m : members_)
      if (m.first == key) return &m.second;
    return nullptr;
  }

  // A new member at the end, its value made from `value` in place (a key not there yet). Valid
  // until the next member is added, so a value can be read into it in place: objects inside it
  // keep theirs in other lists.
  template <class V>
  [[gnu::always_inline]] Json& add(std::string_view key, V&& value) {
    if (index_ || members_.size() >= kIndexFrom) {
      if (!index_) {
        index_ = std::make_unique<std::unordered_map<std::string, std::size_t>>();
        for (std::size_t i = 0; i < members_.size(); ++i) index_->emplace(members_.begin()[i].first, i);
      }
      index_->emplace(key, members_.size());
    }
    if constexpr (kConstantKeys) {
      if (members_.size() == members_.capacity()) move_to_room(std::max<std::size_t>(4, members_.capacity() * 2));
    }
    return members_.emplace_back(key, std::forward<V>(value)).second;
  }

  // An object given more room than it took keeps little of it: documents stay about the size
  // of what they hold when the widths of the objects read one after another differ.
  void fit() {
    if (members_.capacity() - members_.size() > kSpareKept) move_to_room(members_.size());
  }

 private:
  static constexpr std::size_t kIndexFrom = 16;
  static constexpr std::size_t kSpareKept = 4;
  static constexpr bool kConstantKeys = std::is_const_v<typename Members::value_type::first_type>;

  // A list with constant keys copies its members when it moves them, values and all (their move
  // may throw): here only the keys are copied and the values moved.
  void move_to_room(std::size_t room) {
    static_assert(kConstantKeys);
    Members moved;
    moved.reserve(room);
    for (auto& m : members_) moved.emplace_back(m.first, std::move(m.second));
    members_.swap(moved);
  }

  Members& members_;
  // Made only for a large object: most have a few members, and an empty map still costs its
  // making and dropping.
  std::unique_ptr<std::unordered_map<std::string, std::size_t>> index_;
};

// The pull reader's objects gather their members apart and move them into the object once at
// its end, so that the object's storage is allocated once at its final size.
class ObjectBuilder {
 public:
  explicit ObjectBuilder(GatheredMembers& members) : members_(members), slots_(members) { members_.clear(); }

  // False when the key was already there (its value is replaced).
  bool set(const std::string& key, Json value) {
    if (Json* there = slots_.existing(key)) {
      *there = std::move(value);
      return false;
    }
    slots_.add(key, std::move(value));
    return true;
  }

  Json finish() {
    Json object = Json::object();
    auto& members = object.get_ref<Json::object_t&>();
    members.reserve(members_.size());
    for (auto& [key, value] : members_) members.emplace_back(std::move(key), std::move(value));
    members_.clear();
    // A very large object does not keep its room for the rest of the thread's life.
    if (members_.capacity() > kKeptRoom) GatheredMembers().swap(members_);
    return object;
  }

 private:
  static constexpr std::size_t kKeptRoom = 256;

  GatheredMembers& members_;
  MemberSlots<GatheredMembers> slots_;
};

// How many members the last object read at each depth on this thread had. Records read one
// after another mostly have the same members, so the direct reader gives an object its room
// at that width at once and reads the members straight into it.
std::size_t& last_width_at(int depth) {
  thread_local std::array<std::size_t, kMaxDepth + 1> by_depth{};
  return by_depth[static_cast<std::size_t>(depth)];
}

// The first byte at or after p that a string cannot hold as it stands: a control character,
// '"', '\\' or the start of a multi-byte sequence (>= 0x80, to be checked); `end` when none.
// Texts are mostly plain, so they are looked at sixteen or eight bytes at a time.
[[gnu::always_inline]] inline const char* first_special_string_byte(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    // Taken as signed, the bytes below 0x20 and those from 0x80 up are exactly the ones below
    // 0x20: one comparison flags both.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    const __m128i low_or_high = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    const auto flags =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), low_or_high)));
    if (flags != 0) return p + std::countr_zero(flags);
    p += 16;
  }
#endif
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    // A set high bit is exact, so the first flag stays a true one.
    const std::uint64_t flags = string_escape_flags(p) | (w & 0x8080808080808080ull);
    if (flags != 0) return p + std::countr_zero(flags) / 8;
    p += 8;
  }
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return p;
  }
  return end;
}

// "/"-separated path steps with "~" written "~0" and "/" written "~1".
void append_pointer_step(std::string& pointer, std::string_view step) {
  pointer += '/';
  for (char c : step) {
    if (c == '~') {
      pointer += "~0";
    } else if (c == '/') {
      pointer += "~1";
    } else {
      pointer += c;
    }
  }
}

// One pass from the text straight to the document, keeping no position and making no error
// text: most texts are well formed, and the pull reader's per-token results cost more than
// the reading itself. It gives up on the first thing it does not take (a syntax error, a
// BOM, nesting past kMaxDepth, a number out of range); the pull reader then reads the text
// again and words the error where it stands, so both accept exactly the same texts.
// On the way it notes whether the compact writer would give the text back unchanged.
// Without kBuild it makes nothing and only checks: it then also gives up on a text that is
// not compact, on a key that is not plain (an escape or a byte past ASCII) and on an object
// of more than kMostCheckedMembers members, so that what it accepts is what a holder may keep
// as its text and look members up in (see is_plain_compact).
template <bool kBuild>
class DirectReader {
 public:
  explicit DirectReader(std::string_view text) : text_(text), p_(text.data()), end_(text.data() + text.size()) {}

  bool read(Json& out)
    requires kBuild
  {
    skip_space();
    if (!value(out, 0)) return false;
    skip_space();
    return p_ == end_;
  }
  bool check(PlainCompactMembers* members)
    requires(!kBuild)
  {
    members_ = members;
    if (members_) {
      // Places are 16-bit offsets.
      members_->noted = text_.size() <= std::numeric_limits<std::uint16_t>::max() && !text_.empty() && text_.front() == '{';
    }
    if (flat_record()) return true;
    // Not sure: the full check decides, from the start.
    p_ = text_.data();
    if (members_) members_->count = 0;
    if (!value([this](auto&&) -> Json& { return unbuilt_; }, 0)) return false;
    return p_ == end_ && compact_;
  }
  bool compact() const { return compact_; }

 private:
  // The places noted for a record have room for every member the check lets an object have.
  static constexpr std::size_t kMostCheckedMembers = PlainCompactMembers::kMost;

  [[gnu::always_inline]] void skip_space() {
    // Mostly there is none: one look at the next byte.
    if (p_ == end_ || static_cast<unsigned char>(*p_) > ' ') return;
    const char* start = p_;
    while (p_ != end_ && is_json_space(*p_)) ++p_;
    if (p_ != start) compact_ = false;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // A value read and handed to `put`, which makes the document's value from what it is given
  // (a scalar, a text, an empty array or object) and returns it; arrays and objects are then
  // filled in place. Values are made where they stay, never moved there from a temporary.
  template <class Put>
  bool value(Put&& put, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case 'n':
        if (!literal("null")) return false;
        put(nullptr);
        return true;
      case 't':
        if (!literal("true")) return false;
        put(true);
        return true;
      case 'f':
        if (!literal("false")) return false;
        put(false);
        return true;
      case '"': {
        // A text without escapes or multi-byte characters is made once, from where it stands.
        const char* start = p_ + 1;
        const char* stop = first_special_string_byte(start, end_);
        if (stop != end_ && *stop == '"') {
          p_ = stop + 1;
          put(std::string_view(start, static_cast<std::size_t>(stop - start)));
          return true;
        }
        std::string text;
        if (!string(text)) return false;
        put(std::move(text));
        return true;
      }
      case '[':
        if (depth >= kMaxDepth) return false;
        return array(put(Json::value_t::array), depth);
      case '{':
        if (depth >= kMaxDepth) return false;
        return object(put(Json::value_t::object), depth);
      default:
        if (*p_ == '-' || is_json_digit(*p_)) return number(put);
        return false;
    }
  }

  bool value(Json& out, int depth) {
    if constexpr (!kBuild) return value([this](auto&&) -> Json& { return unbuilt_; }, depth);
    return value([&out](auto&& v) -> Json& { return out = Json(std::forward<decltype(v)>(v)); }, depth);
  }

  bool array(Json& out, int depth) {
    ++p_;
    skip_space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    const auto put = [this, &out](auto&& v) -> Json& {
      if constexpr (!kBuild) return unbuilt_;
      return out.get_ref<Json::array_t&>().emplace_back(std::forward<decltype(v)>(v));
    };
    for (;;) {
      skip_space();
      if (!value(put, depth + 1)) return false;
      skip_space();
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  // A key without escapes or multi-byte characters is looked at where it stands in the text;
  // any other is read into `storage`.
  bool key(std::string& storage, std::string_view& key) {
    const char* start = p_ + 1;
    const char* stop = first_special_string_byte(start, end_);
    if (stop != end_ && *stop == '"') {
      key = std::string_view(start, static_cast<std::size_t>(stop - start));
      p_ = stop + 1;
      return true;
    }
    storage.clear();
    if (!string(storage)) return false;
    key = storage;
    return true;
  }

  bool object(Json& out, int depth) {
    ++p_;
    skip_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    if constexpr (!kBuild) {
      return checked_object(depth);
    } else {
      return built_object(out, depth);
    }
  }

  // The keys of an object being checked. Left unset: most objects have a few members, and
  // only those set are read.
  struct Key {
    const char* bytes;
    std::size_t size;
  };
  using SeenKeys = std::array<Key, kMostCheckedMembers>;

  // Whether the key is new to the object, noted then; false for a repeated key or one too many.
  static bool note_key(SeenKeys& seen, std::size_t& count, const char* bytes, std::size_t size) {
    if (count == seen.size()) return false;
    for (std::size_t i = 0; i < count; ++i)
      if (seen[i].size == size && same_bytes(seen[i].bytes, bytes, size)) return false;
    seen[count++] = {bytes, size};
    return true;
  }
  // Keys are short, and two of one size mostly differ at the first byte: a call to memcmp
  // costs more than the loop.
  static bool same_bytes(const char* a, const char* b, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }

  // The closing quote of the plain key whose opening quote should be at `open`, the key noted
  // as new to the object; nullptr for anything else there.
  [[gnu::always_inline]] const char* checked_key(const char* open, SeenKeys& seen, std::size_t& count) const {
    if (open == end_ || *open != '"') return nullptr;
    const char* key = open + 1;
    const char* close = first_special_string_byte(key, end_);
    if (close == end_ || *close != '"' || !note_key(seen, count, key, static_cast<std::size_t>(close - key)))
      return nullptr;
    return close;
  }

  void note_member(int depth, const char* key, const char* value, const char* value_end) {
    if (depth == 0 && members_ && members_->noted) {
      members_->places[members_->count++] = {static_cast<std::uint16_t>(key - text_.data()),
                                             static_cast<std::uint16_t>(value - text_.data()),
                                             static_cast<std::uint16_t>(value_end - text_.data())};
    }
  }

  // The record most lines hold, in one tight pass: an object of plain texts, short numbers and
  // literals, nothing nested, no white space. True only where the full check accepts the text
  // too; false says only that this pass is not sure (nesting, escapes, long or exponent
  // numbers, anything malformed), and the full check then decides.
  bool flat_record() {
    const char* p = p_;
    const char* const end = end_;
    if (end - p < 2 || *p != '{' || p[1] == '}') return false;
    ++p;
    SeenKeys seen;
    std::size_t count = 0;
    for (;;) {
      const char* key = p + 1;
      const char* key_end = checked_key(p, seen, count);
      if (key_end == nullptr) return false;
      p = key_end + 1;
      if (p == end || *p != ':') return false;
      const char* value = ++p;
      if (p == end) return false;
      switch (*p) {
        case '"':
          if (!plain_string(p)) return false;
          break;
        case 't':
          if (!word(p, "true")) return false;
          break;
        case 'f':
          if (!word(p, "false")) return false;
          break;
        case 'n':
          if (!word(p, "null")) return false;
          break;
        default:
          if (!short_number(p)) return false;
      }
      note_member(0, key, value, p);
      if (p == end) return false;
      if (*p == ',') {
        ++p;
        continue;
      }
      if (*p != '}' || p + 1 != end) return false;
      p_ = end;
      return true;
    }
  }

  bool word(const char*& p, std::string_view w) const {
    if (static_cast<std::size_t>(end_ - p) < w.size() || std::memcmp(p, w.data(), w.size()) != 0) return false;
    p += w.size();
    return true;
  }

  // A text without escapes, its characters past ASCII well formed (as string reads them).
  bool plain_string(const char*& p) const {
    ++p;
    for (;;) {
      p = first_special_string_byte(p, end_);
      if (p == end_) return false;
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        ++p;
        return true;
      }
      if (c < 0x80) return false;  // an escape or a control character
      const std::size_t n = text::utf8_sequence_length(text_, static_cast<std::size_t>(p - text_.data()));
      if (n == 0) return false;
      p += n;
    }
  }

  // A number the reader takes as it stands and writes back unchanged: an integer of up to 18
  // digits other than "-0", or "I.F" of up to 15 digits in the written layout.
  bool short_number(const char*& p) const {
    const bool negative = *p == '-';
    if (negative) ++p;
    const char* const whole = p;
    if (p == end_ || !is_json_digit(*p)) return false;
    if (*p == '0') {
      if (++p != end_ && is_json_digit(*p)) return false;
    } else {
      while (p != end_ && is_json_digit(*p)) ++p;
    }
    const char* const whole_end = p;
    if (p != end_ && *p == '.') {
      const char* const fraction = ++p;
      while (p != end_ && is_json_digit(*p)) ++p;
      if (p == fraction ||
          static_cast<std::size_t>((whole_end - whole) + (p - fraction)) > kShortDecimalDigits ||
          !positional_shortest(whole, whole_end, fraction, p))
        return false;
    } else if (whole_end - whole > 18 || (negative && *whole == '0')) {
      return false;
    }
    return p == end_ || (*p != 'e' && *p != 'E');
  }

  // The object's members, checked: plain keys, none repeated, at most kMostCheckedMembers.
  bool checked_object(int depth) {
    SeenKeys seen;
    std::size_t count = 0;
    for (;;) {
      skip_space();
      const char* start = p_ + 1;
      const char* stop = checked_key(p_, seen, count);
      if (stop == nullptr) return false;
      p_ = stop + 1;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      const char* value_begin = p_;
      if (!value(unbuilt_, depth + 1)) return false;
      note_member(depth, start, value_begin, p_);
      skip_space();
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  bool built_object(Json& out, int depth) {
    auto& members = out.get_ref<Json::object_t&>();
    std::size_t& last_width = last_width_at(depth + 1);
    // A member takes at least five bytes ("":0 and a comma or the brace): the room stays bounded.
    members.reserve(std::min({last_width, static_cast<std::size_t>(end_ - p_) / 5 + 1, kMostRoomGiven}));
    MemberSlots<Json::object_t> slots(members);
    std::string key_storage;
    for (;;) {
      skip_space();
      if (p_ == end_ || *p_ != '"') return false;
      std::string_view name;
      if (!key(key_storage, name)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      if (Json* there = slots.existing(name)) {
        // A repeated key keeps its first place: the written text would differ.
        compact_ = false;
        if (!value(*there, depth + 1)) return false;
      } else if (!value([&](auto&& v) -> Json& { return slots.add(name, std::forward<decltype(v)>(v)); }, depth + 1)) {
        return false;
      }
      skip_space();
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '}') {
        slots.fit();
        last_width = members.size();
        return true;
      }
      if (c != ',') return false;
    }
  }

  bool hex4(char32_t& unit) {
    if (end_ - p_ < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = json_hex_digit(*p_++);
      if (h < 0) return false;
      unit = (unit << 4) | static_cast<char32_t>(h);
    }
    return true;
  }

  bool string(std::string& out) {
    ++p_;  // the opening quotation mark
    const char* run = p_;
    for (;;) {
      p_ = first_special_string_byte(p_, end_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, static_cast<std::size_t>(p_ - run));
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t n = text::utf8_sequence_length(text_, static_cast<std::size_t>(p_ - text_.data()));
        if (n == 0) return false;
        p_ += n;
        continue;
      }
      out.append(run, static_cast<std::size_t>(p_ - run));
      if (++p_ == end_) return false;
      const char letter = *p_++;
      if (const int escaped = json_short_escape(letter); escaped >= 0) {
        out.push_back(static_cast<char>(escaped));
        if (letter == '/') compact_ = false;  // written back raw
      } else if (letter == 'u') {
        compact_ = false;
        char32_t cp = 0;
        if (!hex4(cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          char32_t low = 0;
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          p_ += 2;
          if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        text::append_utf8(out, cp);
      } else {
        return false;
      }
      run = p_;
    }
  }

  template <class Put>
  bool number(Put&& put) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !is_json_digit(*p_)) return false;
    const char* whole = p_;
    // The digits' value is taken on the way; it wraps past 19 digits and is then not used.
    std::uint64_t magnitude = 0;
    if (*p_ == '0') {
      if (++p_ != end_ && is_json_digit(*p_)) return false;
    } else {
      while (p_ != end_ && is_json_digit(*p_)) magnitude = magnitude * 10 + static_cast<unsigned>(*p_++ - '0');
    }
    const char* whole_end = p_;
    const char* fraction = nullptr;
    std::uint64_t digits = magnitude;  // those of the whole part and the fraction, as one integer
    if (p_ != end_ && *p_ == '.') {
      fraction = ++p_;
      while (p_ != end_ && is_json_digit(*p_)) digits = digits * 10 + static_cast<unsigned>(*p_++ - '0');
      if (p_ == fraction) return false;
    }
    const char* fraction_end = p_;
    bool exponent = false;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      exponent = true;
      if (++p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* digits = p_;
      while (p_ != end_ && is_json_digit(*p_)) ++p_;
      if (p_ == digits) return false;
    }
    const std::string_view token(start, static_cast<std::size_t>(p_ - start));
    const bool integral = !fraction && !exponent;

    // Up to 18 digits fit a 64-bit integer whatever they are; "-0" is a double.
    if (integral && whole_end - whole <= 18 && !(negative && *whole == '0')) {
      if (negative) {
        put(static_cast<std::int64_t>(0 - magnitude));
      } else {
        put(magnitude);
      }
      return true;
    }
    if (integral) {
      auto number = number_document(token, true);
      if (!number) return false;
      if (!number->is_number_integer()) compact_ = false;
      put(std::move(*number));
      return true;
    }
    double d = 0;
    if (!exact_decimal(negative, digits, whole, whole_end, fraction, fraction_end, exponent, d)) {
      auto parsed = std::from_chars(start, p_, d);
      // Out of range (overflow or underflow): the pull reader has the rule for each.
      if (parsed.ec != std::errc() || parsed.ptr != p_) return false;
    }
    put(d);
    if (compact_ && (exponent || !positional_shortest(whole, whole_end, fraction, fraction_end))) {
      written_.clear();
      write_double(d, written_);
      if (written_ != token) compact_ = false;
    }
    return true;
  }

  // short_decimal_value for "I.F" with at most 15 digits in all; false for anything else.
  static bool exact_decimal(bool negative, std::uint64_t digits, const char* whole, const char* whole_end,
                            const char* fraction, const char* fraction_end, bool exponent, double& d) {
    if (exponent || !fraction ||
        static_cast<std::size_t>((whole_end - whole) + (fraction_end - fraction)) > kShortDecimalDigits)
      return false;
    d = short_decimal_value(negative, digits, static_cast<std::size_t>(fraction_end - fraction));
    return true;
  }

  // Whether "I.F" is already what write_double gives: positional, and no more than 15
  // significant digits, which a double always gives back as they are (and the shortest
  // digits are then exactly these). F may end in 0 only when it is that single 0.
  static bool positional_shortest(const char* whole, const char* whole_end, const char* fraction,
                                  const char* fraction_end) {
    const auto fraction_digits = fraction_end - fraction;
    if (fraction_digits > 1 && fraction_end[-1] == '0') return false;
    const bool zero_fraction = fraction_digits == 1 && *fraction == '0';
    if (*whole != '0') return (whole_end - whole) + (zero_fraction ? 0 : fraction_digits) <= 15;
    if (zero_fraction) return true;  // "0.0"
    const char* first = fraction;
    while (*first == '0') ++first;   // ends before fraction_end: the last digit is not 0
    return first - fraction <= 4 && fraction_end - first <= 15;
  }

  static constexpr std::size_t kMostRoomGiven = 256;

  std::string_view text_;
  const char* p_;
  const char* end_;
  bool compact_ = true;
  std::string written_;
  PlainCompactMembers* members_ = nullptr;  // a check's top object's members, when asked for
  Json unbuilt_;  // what a check passes where a value would be made: never written nor read
};

}  // namespace

Result<Json> PullReader::read_value() { return read_value(nullptr); }

Result<Json> PullReader::read_value(std::vector<std::string>* repeated_members) {
  std::string pointer;
  return read_value_at(pointer, repeated_members);
}

Result<Json> PullReader::read_value_at(std::string& pointer, std::vector<std::string>* repeated_members) {
  auto token = peek();
  if (!token) return std::move(token).take_error();
  switch (*token) {
    case Token::Null:
      if (auto r = scan_literal("null"); !r) return std::move(r).take_error();
      return Json(nullptr);
    case Token::True:
    case Token::False: {
      auto b = read_bool();
      if (!b) return std::move(b).take_error();
      return Json(*b);
    }
    case Token::Number: return scan_number();
    case Token::String: {
      auto s = scan_string();
      if (!s) return std::move(s).take_error();
      return Json(std::move(*s));
    }
    case Token::BeginArray: {
      if (auto r = begin_array(); !r) return std::move(r).take_error();
      Json array = Json::array();
      auto& items = array.get_ref<Json::array_t&>();
      for (;;) {
        auto more = next_element();
        if (!more) return std::move(more).take_error();
        if (!*more) return array;
        const std::size_t mark = pointer.size();
        if (repeated_members) append_pointer_step(pointer, std::to_string(items.size()));
        auto item = read_value_at(pointer, repeated_members);
        pointer.resize(mark);
        if (!item) return item;
        items.push_back(std::move(*item));
      }
    }
    case Token::BeginObject: {
      if (auto r = begin_object(); !r) return std::move(r).take_error();
      ObjectBuilder builder(gathered_members_at(depth_));
      for (;;) {
        auto key = next_key();
        if (!key) return std::move(key).take_error();
        if (!*key) return builder.finish();
        const std::size_t mark = pointer.size();
        if (repeated_members) append_pointer_step(pointer, **key);
        auto value = read_value_at(pointer, repeated_members);
        if (!value) return value;
        if (!builder.set(std::move(**key), std::move(*value)) && repeated_members &&
            std::find(repeated_members->begin(), repeated_members->end(), pointer) == repeated_members->end()) {
          repeated_members->push_back(pointer);
        }
        pointer.resize(mark);
      }
    }
    case Token::EndArray:
    case Token::EndObject: return peek_error("expected value");
    case Token::End: break;
  }
  return error("EOF while parsing a value");
}

Result<Json> parse(std::string_view text) {
  bool text_is_compact = false;
  return parse(text, text_is_compact);
}

Result<Json> parse(std::string_view text, bool& text_is_compact) {
  DirectReader<true> direct(text);
  Json value;
  if (direct.read(value)) {
    text_is_compact = direct.compact();
    return value;
  }
  text_is_compact = false;
  return parse(text, nullptr);
}

bool is_plain_compact(std::string_view text) { return DirectReader<false>(text).check(nullptr); }

bool is_plain_compact(std::string_view text, PlainCompactMembers& members) {
  members.count = 0;
  return DirectReader<false>(text).check(&members);
}

namespace {

// Past the value that starts at p, in a text is_plain_compact accepted: no white space, and
// the text is known to be well formed.
const char* after_plain_compact_value(const char* p) {
  std::size_t depth = 0;
  do {
    switch (*p) {
      case '"':
        for (++p; *p != '"'; ++p)
          if (*p == '\\') ++p;
        ++p;
        break;
      case '{':
      case '[':
        ++depth;
        ++p;
        break;
      case '}':
      case ']':
        --depth;
        ++p;
        break;
      case ',':
      case ':':
        ++p;
        break;
      default:  // a number or a literal, always followed by a comma or a closing bracket
        while (*p != ',' && *p != '}' && *p != ']') ++p;
    }
  } while (depth > 0);
  return p;
}

}  // namespace

std::optional<std::string_view> plain_compact_member(std::string_view text, std::string_view key) {
  if (text.size() < 2 || text.front() != '{' || text[1] == '}') return std::nullopt;
  const char* p = text.data() + 1;
  const char* const end = text.data() + text.size();
  for (;;) {
    // The key has no escape: its text ends at the next quote.
    const char* name = p + 1;
    const auto* name_end = static_cast<const char*>(std::memchr(name, '"', static_cast<std::size_t>(end - name)));
    const char* value = name_end + 2;  // past the quote and the colon
    p = after_plain_compact_value(value);
    if (static_cast<std::size_t>(name_end - name) == key.size() && std::memcmp(name, key.data(), key.size()) == 0)
      return std::string_view(value, static_cast<std::size_t>(p - value));
    if (*p == '}') return std::nullopt;
    ++p;  // the comma
  }
}

Result<Json> parse(std::string_view text, std::vector<std::string>* repeated_members) {
  PullReader reader(text);
  auto value = reader.read_value(repeated_members);
  if (!value) return value;
  if (auto end = reader.finish(); !end) return std::move(end).take_error();
  return value;
}

}  // namespace velmora::json
