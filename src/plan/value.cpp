#include "plan/value.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/json_scan.h"
#include "base/numbers.h"
#include "plan/value_order.h"

namespace velmora::plan {

namespace {

constexpr unsigned kDepthBits = 16;
constexpr std::uint64_t kMaxPackedDepth = (std::uint64_t{1} << kDepthBits) - 1;
constexpr std::uint64_t kMaxPackedBytes = (~std::uint64_t{0} >> kDepthBits) - 1;  // all ones is kUnweighed

std::uint64_t pack_weight(ValueWeight w) {
  return std::min(w.bytes, kMaxPackedBytes) << kDepthBits | std::min<std::uint64_t>(w.depth, kMaxPackedDepth);
}

ValueWeight unpack_weight(std::uint64_t packed) {
  return {packed >> kDepthBits, static_cast<std::uint32_t>(packed & kMaxPackedDepth)};
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? ~std::uint64_t{0} : sum;
}

}  // namespace

ValueWeight json_weight(const json::Json& doc) {
  struct Frame {
    const json::Json* node;
    std::uint32_t depth;  // of the containers above it
  };
  ValueWeight weight;
  std::vector<Frame> stack{{&doc, 0}};
  while (!stack.empty()) {
    const Frame f = stack.back();
    stack.pop_back();
    weight.bytes = saturating_add(weight.bytes, kWeightPerValue);
    if (f.node->is_string()) {
      weight.bytes = saturating_add(weight.bytes, f.node->get_ref<const std::string&>().size());
      continue;
    }
    if (!f.node->is_structured()) continue;
    weight.depth = std::max(weight.depth, f.depth + 1);
    if (f.node->is_object()) {
      for (auto it = f.node->begin(); it != f.node->end(); ++it) {
        weight.bytes = saturating_add(weight.bytes, it.key().size());
        stack.push_back({&it.value(), f.depth + 1});
      }
    } else {
      for (const json::Json& element : *f.node) stack.push_back({&element, f.depth + 1});
    }
  }
  return weight;
}

std::optional<double> numeric_reading(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Int:
      return static_cast<double>(v.as_int());
    case ValueKind::Float:
      return v.as_float();
    case ValueKind::Decimal:
      return v.as_decimal().to_double();
    case ValueKind::String:
      if (auto f = numbers::parse_float(v.as_string())) return f->value;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

namespace {

std::weak_ordering compare_bytes(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);  // memcmp compares unsigned bytes
  if (c != 0) return c < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
  return a.size() <=> b.size();
}

// write_compact of the document with a limit. A kept text that fits is the writer's text; one
// that does not is left to the writer, which knows where it stops.
void append_document_text(const JsonDoc& doc, std::string& out, std::size_t limit) {
  auto text = doc.plain_compact_text();
  if (text && out.size() <= limit && text->size() <= limit - out.size()) {
    out += *text;
  } else {
    json::write_compact(*doc, out, limit);
  }
}

}  // namespace

const std::shared_ptr<const JsonDoc::Held>& JsonDoc::null_document() {
  static const auto doc = std::make_shared<const Held>(nullptr, pack_weight({kWeightPerValue, 0}));
  return doc;
}

// The document's own members are dropped first, one by one: the JSON library would move
// them onto a list it allocates to take apart, which for the small documents rows mostly carry
// (a record read from a line) costs more than the members themselves. Members that hold more
// are still taken apart by the library without recursing, so a deep document costs one level of
// the stack more than before, whatever its depth.
JsonDoc::Held::~Held() {
  if (doc.is_object()) {
    doc.get_ref<json::Json::object_t&>().clear();
  } else if (doc.is_array()) {
    doc.get_ref<json::Json::array_t&>().clear();
  }
}

JsonDoc::JsonDoc() : held_(null_document()) {}
// Allocated as the document's parts are, so that a document made in a block scope shares its
// block with its holder.
JsonDoc::JsonDoc(json::Json doc)
    : held_(std::allocate_shared<const Held>(json::DocumentAllocator<Held>(), std::move(doc), kUnweighed)) {}
JsonDoc::JsonDoc(json::Json doc, ValueWeight weight)
    : held_(std::allocate_shared<const Held>(json::DocumentAllocator<Held>(), std::move(doc), pack_weight(weight))) {}

// Not through the null document: its count is shared by every thread, and taking it for each
// document made costs a contended write.
JsonDoc::JsonDoc(KeptText, std::string_view text, const json::PlainCompactMembers* members)
    : held_(std::allocate_shared<const Held>(json::DocumentAllocator<Held>(), text, members)) {}

const json::Json& JsonDoc::Held::read_text() const {
  // Copies of a value on several threads may need the document at once; it is read once.
  static std::mutex reading;
  std::lock_guard lock(reading);
  if (!read.load(std::memory_order_relaxed)) {
    // In blocks of its own, closed before any other thread may see the document: its parts go
    // back with it, whichever thread drops it.
    json::DocumentBlockScope scope;
    auto parsed = json::parse(std::string_view(text.data(), text.size()));
    // The text was checked when it was kept: this is a fault of the runner, not of the data.
    if (!parsed) throw std::logic_error("a kept JSON text no longer reads: " + parsed.error());
    doc = std::move(*parsed);
    read.store(true, std::memory_order_release);
  }
  return doc;
}

ValueWeight JsonDoc::weight() const {
  std::uint64_t packed = held_->weight.load(std::memory_order_relaxed);
  if (packed == kUnweighed) {
    packed = pack_weight(json_weight(held_->document()));
    held_->weight.store(packed, std::memory_order_relaxed);
  }
  return unpack_weight(packed);
}

ValueWeight value_weight(const Value& v) {
  if (v.kind() == ValueKind::Json) return std::get<JsonDoc>(v.variant()).weight();
  const std::string* text = v.text_payload();
  return {kWeightPerValue + (text ? text->size() : 0), 0};
}

const std::string* Value::text_payload() const {
  switch (kind()) {
    case ValueKind::String:
      return &std::get<5>(v_);
    case ValueKind::Date:
      return &std::get<6>(v_).text;
    case ValueKind::DateTime:
      return &std::get<7>(v_).text;
    default:
      return nullptr;
  }
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.kind() == ValueKind::Decimal) {
    const Decimal &x = a.as_decimal(), &y = b.as_decimal();
    return x.mantissa() == y.mantissa() && x.scale() == y.scale() && x.negative() == y.negative();
  }
  return a.variant() == b.variant();
}

void append_value_text(const Value& v, std::string& out) {
  switch (v.kind()) {
    case ValueKind::Null:
      return;
    case ValueKind::Bool:
      out += v.as_bool() ? "true" : "false";
      return;
    case ValueKind::Int: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.as_int());
      out.append(buf, r.ptr);
      return;
    }
    case ValueKind::Float:
      out += numbers::float_to_plain_text(v.as_float());
      return;
    case ValueKind::Decimal:
      out += v.as_decimal().to_text();
      return;
    case ValueKind::String:
    case ValueKind::Date:
    case ValueKind::DateTime:
      out += *v.text_payload();
      return;
    case ValueKind::Json:
      if (auto text = v.as_json_doc().plain_compact_text()) {
        out += *text;
      } else {
        json::write_compact(v.as_json(), out);
      }
      return;
  }
}

void append_value_text(const Value& v, std::string& out, std::size_t limit) {
  if (v.kind() == ValueKind::Json) {
    append_document_text(v.as_json_doc(), out, limit);
  } else {
    append_value_text(v, out);
  }
}

std::string value_to_text(const Value& v) {
  std::string out;
  append_value_text(v, out);
  return out;
}

std::weak_ordering compare_values(const Value* a, const Value* b) {
  return compare_read_values(read_for_order(a), read_for_order(b));
}

OrderReading read_for_order(const Value* v) {
  OrderReading r;
  if (v == nullptr || v->is_null()) return r;
  r.value = v;
  r.number = numeric_reading(*v);
  return r;
}

std::weak_ordering compare_read_values(const OrderReading& ra, const OrderReading& rb) {
  const Value* a = ra.value;
  const Value* b = rb.value;
  if (a == nullptr || b == nullptr) {
    if (a == nullptr && b == nullptr) return std::weak_ordering::equivalent;
    return a == nullptr ? std::weak_ordering::greater : std::weak_ordering::less;
  }
  auto exact = [](const Value& v) -> std::optional<Decimal> {
    if (v.kind() == ValueKind::Int) return Decimal::from_i64(v.as_int());
    if (v.kind() == ValueKind::Decimal) return v.as_decimal();
    return std::nullopt;
  };
  if (a->kind() == ValueKind::Int && b->kind() == ValueKind::Int) return a->as_int() <=> b->as_int();
  if (auto x = exact(*a)) {
    if (auto y = exact(*b)) return decimal_compare(*x, *y);
  }
  if (ra.number && rb.number) {
    if (*ra.number < *rb.number) return std::weak_ordering::less;
    if (*ra.number > *rb.number) return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;  // equal, or NaN on either side
  }
  const std::string* ta = a->text_payload();
  const std::string* tb = b->text_payload();
  if (ta && tb) return compare_bytes(*ta, *tb);
  return compare_bytes(ta ? *ta : value_to_text(*a), tb ? *tb : value_to_text(*b));
}

json::Json value_to_json(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null:
      return nullptr;
    case ValueKind::Bool:
      return v.as_bool();
    case ValueKind::Int: {
      std::int64_t i = v.as_int();
      if (i >= 0) return static_cast<std::uint64_t>(i);
      return i;
    }
    case ValueKind::Float: {
      double d = v.as_float();
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    case ValueKind::Decimal:
      return v.as_decimal().to_double();
    case ValueKind::String:
    case ValueKind::Date:
    case ValueKind::DateTime:
      return *v.text_payload();
    case ValueKind::Json:
      return v.as_json();
  }
  return nullptr;
}

// The one switch over the kinds: the std::string form goes through a buffer too.
void append_value_json(const Value& v, json::TextBuffer& out) {
  switch (v.kind()) {
    case ValueKind::Null:
      out.put("null");
      return;
    case ValueKind::Bool:
      out.put(v.as_bool() ? "true" : "false");
      return;
    case ValueKind::Int:
      out.put_integer(v.as_int());
      return;
    case ValueKind::Float:
      if (std::isfinite(v.as_float()))
        json::write_double(v.as_float(), out.flushed());
      else
        out.put("null");
      return;
    case ValueKind::Decimal:
      json::write_double(v.as_decimal().to_double(), out.flushed());
      return;
    case ValueKind::String:
    case ValueKind::Date:
    case ValueKind::DateTime:
      out.put_string(*v.text_payload());
      return;
    case ValueKind::Json:
      if (auto text = v.as_json_doc().plain_compact_text()) {
        out.put(*text);
      } else {
        json::write_compact(v.as_json(), out.flushed());
      }
      return;
  }
}

void append_value_json(const Value& v, std::string& out) {
  json::TextBuffer buffer(out);
  append_value_json(v, buffer);
}

void append_value_json(const Value& v, std::string& out, std::size_t limit) {
  if (v.kind() == ValueKind::Json) {
    append_document_text(v.as_json_doc(), out, limit);
  } else if (const std::string* text = v.text_payload()) {
    json::write_string(*text, out, limit);
  } else {
    append_value_json(v, out);
  }
}

Value value_from_json(json::Json doc) {
  if (doc.is_string()) return Value::string(std::move(doc.get_ref<std::string&>()));
  if (doc.is_structured() || doc.is_binary()) return Value::json(std::move(doc));
  return value_of_json(doc);
}

// The kind is known from the switch: each scalar is read through its own pointer, not through
// the library's converting get, which asks the kind again and may convert.
Value value_of_json(const json::Json& doc) {
  switch (doc.type()) {
    case json::Json::value_t::null:
    case json::Json::value_t::discarded:
      return Value::null();
    case json::Json::value_t::boolean:
      return Value::boolean(*doc.get_ptr<const json::Json::boolean_t*>());
    case json::Json::value_t::number_unsigned: {
      const std::uint64_t u = *doc.get_ptr<const json::Json::number_unsigned_t*>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return Value::floating(static_cast<double>(u));
      return Value::integer(static_cast<std::int64_t>(u));
    }
    case json::Json::value_t::number_integer:
      return Value::integer(*doc.get_ptr<const json::Json::number_integer_t*>());
    case json::Json::value_t::number_float:
      return Value::floating(*doc.get_ptr<const json::Json::number_float_t*>());
    case json::Json::value_t::string:
      return Value::string(doc.get_ref<const std::string&>());
    case json::Json::value_t::array:
    case json::Json::value_t::object:
    case json::Json::value_t::binary:
      return Value::json(doc);
  }
  return Value::null();
}

Value value_of_plain_compact(std::string_view text) {
  switch (text.front()) {
    case 'n': return Value::null();
    case 't': return Value::boolean(true);
    case 'f': return Value::boolean(false);
    case '"':
      // A text without escapes is its own bytes between the quotes.
      if (text.find('\\') == std::string_view::npos) return Value::string(std::string(text.substr(1, text.size() - 2)));
      break;
    case '[':
    case '{': return Value::json_of_plain_compact(text);
    default: {
      // The numbers records mostly hold, made as the reader makes them: up to 18 digits with no
      // fraction or exponent are an integer ("-0" is a double there), a short "I.F" one
      // division. The rest goes through the reader.
      const char* p = text.data();
      const char* const end = p + text.size();
      const bool negative = *p == '-';
      if (negative) ++p;
      const char* const whole = p;
      const char* point = nullptr;
      std::uint64_t digits = 0;
      for (; p != end; ++p) {
        if (json::is_json_digit(*p)) {
          digits = digits * 10 + static_cast<unsigned>(*p - '0');
        } else if (*p == '.' && point == nullptr) {
          point = p;
        } else {
          break;  // an exponent
        }
      }
      if (p != end) break;
      const auto count = static_cast<std::size_t>(end - whole) - (point ? 1 : 0);
      if (point == nullptr && count <= 18 && !(negative && *whole == '0')) {
        const auto n = static_cast<std::int64_t>(digits);
        return Value::integer(negative ? -n : n);
      }
      if (point != nullptr && count <= json::kShortDecimalDigits)
        return Value::floating(json::short_decimal_value(negative, digits, static_cast<std::size_t>(end - point - 1)));
    }
  }
  auto doc = json::parse(text);
  if (!doc) throw std::logic_error("a kept JSON text no longer reads: " + doc.error());
  return value_of_json(*doc);
}

Value lane_variable_from_json(json::Json doc) {
  if (doc.is_string()) {
    if (auto d = Decimal::parse(doc.get_ref<const std::string&>())) return Value::decimal(*d);
  }
  return value_from_json(std::move(doc));
}

}  // namespace velmora::plan
