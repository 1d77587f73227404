#pragma once
// The one dynamic value of the runner: every row field, lane variable and expression
// operand. Nine variants, in this order: Null, Bool, Int, Float, Decimal, String, Date,
// DateTime, Json. Rows carry millions of values, so a Value stays small (40 bytes) and cheap
// to move: the JSON document sits behind a shared immutable pointer, which behaves like a
// deep copy because nothing ever changes a document in place.
#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/json_buffer.h"
#include "plan/decimal.h"

namespace velmora::plan {

struct Null {
  friend bool operator==(Null, Null) { return true; }
};
// Calendar date as text, "YYYY-MM-DD"; never parsed here.
struct Date {
  std::string text;
  friend bool operator==(const Date&, const Date&) = default;
};
// Timestamp as its producer wrote it (RFC 3339 from the clock functions, "date time" from
// database readers).
struct DateTime {
  std::string text;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// What a value weighs, for the bound on values that expressions build: 16 bytes for each
// value at every depth, plus the bytes of its texts and member keys; and how deeply its lists
// and maps nest (0 for a value that is neither). This is the size of what the value holds
// logically, whatever it takes in memory.
struct ValueWeight {
  std::uint64_t bytes = 0;
  std::uint32_t depth = 0;
};
inline constexpr std::uint64_t kWeightPerValue = 16;

// The weight of a document, counted over all of it.
ValueWeight json_weight(const json::Json& doc);

// An immutable JSON document shared between copies of a value. Its weight is kept with it:
// given by the builder that knows it from the parts, or counted once when first asked for, so
// that a list built from lists never has its parts walked again.
//
// A document read from a compact text may keep that text instead (see KeptText): most
// rows read from records only have a member or two looked at, and the text is one block that
// is cheap to hand to another thread and to drop, where the document is a tree of parts. The
// document is then read from the text the first time it is needed whole.
class JsonDoc {
 public:
  JsonDoc();  // the null document
  explicit JsonDoc(json::Json doc);
  JsonDoc(json::Json doc, ValueWeight weight);
  // For a text json::is_plain_compact accepted, with the places of its members when they were
  // noted.
  struct KeptText {};
  JsonDoc(KeptText, std::string_view text, const json::PlainCompactMembers* members = nullptr);
  const json::Json& get() const { return held_->document(); }
  const json::Json& operator*() const { return held_->document(); }
  const json::Json* operator->() const { return &held_->document(); }
  // The text the document was kept as: write_compact of the document gives exactly these bytes.
  std::optional<std::string_view> plain_compact_text() const {
    if (held_->text.empty()) return std::nullopt;
    return std::string_view(held_->text);
  }
  // For a document kept as its text: json::plain_compact_member of the text.
  std::optional<std::string_view> plain_compact_member(std::string_view key, json::PlainCompactHint* hint = nullptr) const {
    const std::string_view text(held_->text);
    if (held_->places.empty()) return json::plain_compact_member(text, key);
    return json::plain_compact_member(text, key, held_->places, hint);
  }
  ValueWeight weight() const;
  friend bool operator==(const JsonDoc& a, const JsonDoc& b) {
    return a.held_ == b.held_ || a.held_->document() == b.held_->document();
  }

 private:
  using HeldText = std::basic_string<char, std::char_traits<char>, json::DocumentAllocator<char>>;
  struct Held {
    explicit Held(json::Json d, std::uint64_t w) : doc(std::move(d)), weight(w), read(true) {}
    Held(std::string_view t, const json::PlainCompactMembers* members) : text(t), weight(kUnweighed), read(false) {
      if (members && members->noted) places.assign(members->places.begin(), members->places.begin() + members->count);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();
    const json::Json& document() const {
      if (read.load(std::memory_order_acquire)) [[likely]] return doc;
      return read_text();
    }
    const json::Json& read_text() const;
    // Set once from the text, under a lock, before `read` is; never changed after.
    mutable json::Json doc;
    HeldText text;  // empty unless the document was kept as its text
    // Where the text's members are, when noted (json::PlainCompactMembers).
    std::vector<std::array<std::uint16_t, 3>, json::DocumentAllocator<std::array<std::uint16_t, 3>>> places;
    // The weight packed (bytes << 16 | depth, each saturated), or kUnweighed until counted.
    // Every thread that counts it finds the same weight, so a race costs a count, never a
    // wrong weight.
    mutable std::atomic<std::uint64_t> weight;
    mutable std::atomic<bool> read;  // doc holds the document
  };
  static constexpr std::uint64_t kUnweighed = ~std::uint64_t{0};
  static const std::shared_ptr<const Held>& null_document();
  std::shared_ptr<const Held> held_;
};

enum class ValueKind : std::uint8_t { Null, Bool, Int, Float, Decimal, String, Date, DateTime, Json };

class Value {
 public:
  using Variant = std::variant<Null, bool, std::int64_t, double, Decimal, std::string, Date, DateTime, JsonDoc>;

  Value() noexcept { ::new (&v_) Variant(); }  // Null
  explicit Value(Variant v) noexcept { ::new (&v_) Variant(std::move(v)); }
  Value(const Value& o) { construct_from(o); }
  Value(Value&& o) noexcept { construct_from(o); }
  Value& operator=(const Value& o) {
    if (this == &o) return *this;
    if (o.v_.index() <= kLastPlain) {
      destroy();
      construct_from(o);
    } else {
      v_ = o.v_;  // a text or document may reuse what this value holds
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      destroy();
      construct_from(o);
    }
    return *this;
  }
  ~Value() { destroy(); }

  // Built where it stands, e.g. straight into a row's list (`values.emplace_back(
  // std::in_place_index<2>, n)`): a value is moved often enough on the row path already.
  template <std::size_t I, class... Args>
  explicit Value(std::in_place_index_t<I> index, Args&&... args) {
    ::new (&v_) Variant(index, std::forward<Args>(args)...);
  }

  static Value null() { return Value(); }
  static Value boolean(bool b) { return Value(std::in_place_index<1>, b); }
  static Value integer(std::int64_t i) { return Value(std::in_place_index<2>, i); }
  static Value floating(double d) { return Value(std::in_place_index<3>, d); }
  static Value decimal(Decimal d) { return Value(std::in_place_index<4>, d); }
  static Value string(std::string s) { return Value(std::in_place_index<5>, std::move(s)); }
  static Value date(std::string s) { return Value(std::in_place_index<6>, Date{std::move(s)}); }
  static Value date_time(std::string s) { return Value(std::in_place_index<7>, DateTime{std::move(s)}); }
  static Value json(json::Json doc) { return Value(std::in_place_index<8>, JsonDoc(std::move(doc))); }
  static Value json(JsonDoc doc) { return Value(std::in_place_index<8>, std::move(doc)); }
  static Value json(json::Json doc, ValueWeight weight) {
    return Value(std::in_place_index<8>, JsonDoc(std::move(doc), weight));
  }
  // For a text json::is_plain_compact accepted (see JsonDoc).
  static Value json_of_plain_compact(std::string_view text, const json::PlainCompactMembers* members = nullptr) {
    return Value(std::in_place_index<8>, JsonDoc::KeptText{}, text, members);
  }
  // The same made where this value stands. A document handed back from a call is written there
  // a word at a time and then read whole to be moved: a read that waits for every write before
  // it, the text just copied among them (a stall on every row of a JSON Lines file).
  void set_json_of_plain_compact(std::string_view text, const json::PlainCompactMembers* members = nullptr) {
    destroy();
    try {
      ::new (&v_) Variant(std::in_place_index<8>, JsonDoc::KeptText{}, text, members);
    } catch (...) {
      ::new (&v_) Variant();  // Null, never a value without a life
      throw;
    }
  }

  ValueKind kind() const { return static_cast<ValueKind>(v_.index()); }
  bool is_null() const { return v_.index() == 0; }

  // Typed access; calling the wrong one is a programming error (std::bad_variant_access).
  bool as_bool() const { return std::get<1>(v_); }
  std::int64_t as_int() const { return std::get<2>(v_); }
  double as_float() const { return std::get<3>(v_); }
  const Decimal& as_decimal() const { return std::get<4>(v_); }
  const std::string& as_string() const { return std::get<5>(v_); }
  const json::Json& as_json() const { return *std::get<8>(v_); }
  const JsonDoc& as_json_doc() const { return std::get<8>(v_); }
  // The stored text of a String, Date or DateTime; nullptr for the other kinds.
  const std::string* text_payload() const;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  // Same kind and same payload: Decimal by representation (1.5 differs from 1.50), Float by
  // ==, Json by document. Orderings and expression equality are elsewhere.
  friend bool operator==(const Value& a, const Value& b);

 private:
  // Null to Decimal hold no resource.
  static constexpr std::size_t kLastPlain = 4;
  static_assert(std::is_trivially_copyable_v<Decimal> && std::is_trivially_destructible_v<Decimal>);

  // Rows move, copy and drop millions of values: the common kinds are handled inline here
  // rather than through the variant's own dispatch, which calls through a table every time.
  // A const source is copied, any other is moved from.
  template <class Source>
  void construct_from(Source& o) noexcept(!std::is_const_v<Source>) {
    constexpr bool copy = std::is_const_v<Source>;
    switch (o.v_.index()) {
      case 0: ::new (&v_) Variant(); break;
      case 1: ::new (&v_) Variant(std::in_place_index<1>, *std::get_if<1>(&o.v_)); break;
      case 2: ::new (&v_) Variant(std::in_place_index<2>, *std::get_if<2>(&o.v_)); break;
      case 3: ::new (&v_) Variant(std::in_place_index<3>, *std::get_if<3>(&o.v_)); break;
      case 4: ::new (&v_) Variant(std::in_place_index<4>, *std::get_if<4>(&o.v_)); break;
      case 5:
        if constexpr (copy) {
          ::new (&v_) Variant(std::in_place_index<5>, *std::get_if<5>(&o.v_));
        } else {
          ::new (&v_) Variant(std::in_place_index<5>, std::move(*std::get_if<5>(&o.v_)));
        }
        break;
      default:
        if constexpr (copy) {
          ::new (&v_) Variant(o.v_);
        } else {
          ::new (&v_) Variant(std::move(o.v_));
        }
    }
  }
  // Ends the held variant's life; the storage is then rebuilt or released. Only the plain
  // kinds and texts are handled here: with the variant's own reset inline, a list of values
  // was too large to drop inline, and every row moved from (its list empty) paid a call to
  // drop nothing.
  void destroy() noexcept {
    const std::size_t i = v_.index();
    if (i <= kLastPlain) return;
    if (i == 5) {
      std::destroy_at(std::get_if<5>(&v_));  // the text alone holds anything to release
      return;
    }
    destroy_other();
  }
  [[gnu::noinline]] void destroy_other() noexcept { v_.~Variant(); }

  union {
    Variant v_;
  };
};

// Sets `value` to a copy of `from`. An Int over an Int, what a counter copied into the value
// it set last time (or into a spent list) mostly meets, is written in place; the general copy
// costs a call and a switch on the kind.
inline void assign_copy(Value& value, const Value& from) {
  const std::int64_t* number = from.get_if<std::int64_t>();
  std::int64_t* held = std::get_if<std::int64_t>(&value.variant());
  if (number != nullptr && held != nullptr) {
    *held = *number;
  } else {
    value = from;
  }
}

// Null, Bool, Int, Float, Decimal: 16 bytes; String, Date, DateTime: 16 and the text; Json:
// its document's weight.
ValueWeight value_weight(const Value& v);

// Text form: Null empty, Bool true/false, Int digits, Float plain shortest digits ("1",
// "-0", "NaN", "inf"), Decimal with its scale ("1.50"), texts unchanged, Json compact.
std::string value_to_text(const Value& v);
void append_value_text(const Value& v, std::string& out);
// The same, stopping once `out` holds more than `limit` bytes: the text of a document is
// written no further then, so `out` is longer than `limit` exactly when the whole text would
// not fit.
void append_value_text(const Value& v, std::string& out, std::size_t limit);

// The row-sort ordering. A null pointer stands for a missing field. Empty (missing or Null)
// sorts last; Int/Decimal compare exactly; other numeric pairs (numeric Strings included) as
// doubles with NaN equal to everything; the rest by the bytes of their texts. NaN makes it
// no strict weak ordering: sort with a stable merge sort, never std::sort.
std::weak_ordering compare_values(const Value* a, const Value* b);
inline std::weak_ordering compare_values(const Value& a, const Value& b) { return compare_values(&a, &b); }

// The double a value stands for in numeric comparisons: Int (nearest double), Float,
// Decimal (as value_to_json converts it), a String whose whole text reads as a float (no
// blanks); nullopt for every other value.
std::optional<double> numeric_reading(const Value& v);

// Null -> null, Bool, Int, Float (null when not finite), Decimal -> double (12 -> 12.0),
// String/Date/DateTime -> string, Json -> the document.
json::Json value_to_json(const Value& v);
// The compact JSON text of value_to_json(v), written without building the document (the
// row-rendering path).
void append_value_json(const Value& v, std::string& out);
void append_value_json(const Value& v, json::TextBuffer& out);
// The same, stopping once `out` holds more than `limit` bytes.
void append_value_json(const Value& v, std::string& out, std::size_t limit);
// null -> Null, boolean -> Bool, integers within i64 -> Int, larger unsigned -> Float,
// doubles -> Float, string -> String, array/object -> Json.
Value value_from_json(json::Json doc);
// The same, from a document left as it is: a member looked at where it stands is copied only
// as far as the value needs it (a text or a nested document), never as a whole document.
Value value_of_json(const json::Json& doc);
// value_of_json of the document a text json::is_plain_compact accepted (or a part of one that
// json::plain_compact_member gave) stands for, read from the text: objects and arrays stay
// texts, kept as they are.
Value value_of_plain_compact(std::string_view text);
// The plan's reading of one lane variable: as value_from_json, except that a string holding
// a decimal number (Decimal::parse) becomes a Decimal.
Value lane_variable_from_json(json::Json doc);

}  // namespace velmora::plan
