/*
 * Converts single values to a type given by name and turns rows into JSON objects.
 * apply_field_type drives the conversion: the transform may override the declared type, a value
 * already of that kind passes untouched, and otherwise the value is written as text, transformed
 * and parsed back by parse_typed_text. A failed conversion is not an error: the value is handed
 * back along with the name of the type it missed, which the caller can count.
 */
#include "plan/field_typing.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <vector>

#include "base/numbers.h"
#include "base/text.h"
#include "plan/decimal.h"

namespace velmora::plan {

using plan::Value;
using plan::ValueKind;

namespace {

enum class FieldType { String, Number, Integer, Float, Decimal, Boolean, Date, DateTime, Object };

struct TypeName {
  std::string_view name;
  FieldType type;
};
constexpr std::array<TypeName, 9> kTypeNames{{
    {"string", FieldType::String},
    {"number", FieldType::Number},
    {"integer", FieldType::Integer},
    {"float", FieldType::Float},
    {"decimal", FieldType::Decimal},
    {"boolean", FieldType::Boolean},
    {"date", FieldType::Date},
    {"datetime", FieldType::DateTime},
    {"object", FieldType::Object},
}};

// The static name of a known type, so a failure can hand it out without an allocation.
std::optional<TypeName> find_type(std::string_view name) {
  for (const auto& t : kTypeNames)
    if (t.name == name) return t;
  return std::nullopt;
}

// These transforms change the text itself, whereas the to_ ones select a type. The difference
// decides in apply_field_type whether the shortcut applies and what a failure returns.
bool is_text_transform(std::string_view transform) {
  return transform == "trim" || transform == "uppercase" || transform == "lowercase" || transform == "nullify_empty";
}

// Values that already are of the type pass untouched, except a Float under "float": it goes
// through its text like anything else (and comes out the same).
bool keeps_kind(FieldType type, ValueKind kind) {
  switch (type) {
    case FieldType::String:
      return kind == ValueKind::String;
    case FieldType::Number:
      return kind == ValueKind::Int || kind == ValueKind::Float || kind == ValueKind::Decimal;
    case FieldType::Integer:
      return kind == ValueKind::Int;
    case FieldType::Float:
      return false;
    case FieldType::Decimal:
      return kind == ValueKind::Decimal;
    case FieldType::Boolean:
      return kind == ValueKind::Bool;
    case FieldType::Date:
      return kind == ValueKind::Date;
    case FieldType::DateTime:
      return kind == ValueKind::DateTime;
    case FieldType::Object:
      return kind == ValueKind::Json;
  }
  return false;
}

// Expects trimmed text; case does not matter. Anything outside both lists, such as 2, is a failure
// and not false.
std::optional<bool> parse_boolean(std::string_view trimmed) {
  std::string lower = text::to_lower(trimmed);
  for (std::string_view yes : {"1", "t", "y", "si", "s\u00ec", "yes", "true"})
    if (lower == yes) return true;
  for (std::string_view no : {"0", "f", "n", "no", "false"})
    if (lower == no) return false;
  return std::nullopt;
}

}  // namespace

// A type-selecting transform wins over the declared type: type string with to_int gives integer.
// Other transforms leave the declared type in force.
std::string_view resolve_transform_type(std::string_view type, std::string_view transform) {
  if (transform == "to_int" || transform == "to_integer") return "integer";
  if (transform == "to_decimal" || transform == "to_float") return "decimal";
  if (transform == "to_date") return "date";
  if (transform == "to_bool" || transform == "to_boolean") return "boolean";
  if (transform == "to_string") return "string";
  return type;
}

// nullopt stands for Null, not for a failure, and comes from nullify_empty on blank text. Unknown
// transforms return the text as it is.
std::optional<std::string> apply_text_transform(std::string_view text, std::string_view transform) {
  if (transform == "trim") return std::string(text::trim(text));
  if (transform == "uppercase") return text::to_upper(text);
  if (transform == "lowercase") return text::to_lower(text);
  if (transform == "nullify_empty" && text::is_blank(text)) return std::nullopt;
  return std::string(text);
}

// nullopt means the text does not fit the type, while blank text is a success that gives Null. An
// unknown type is treated as string.
std::optional<Value> parse_typed_text(std::string_view text, std::string_view type) {
  std::string_view t = text::trim(text);
  if (t.empty()) return Value::null();
  auto known = find_type(type);
  switch (known ? known->type : FieldType::String) {
    case FieldType::Float:
      // An out-of-range magnitude reads as an infinity or a zero, not as a failure.
      if (auto f = numbers::parse_float(t)) return Value::floating(f->value);
      return std::nullopt;
    case FieldType::Integer:
      if (auto i = numbers::parse_i64(t)) return Value::integer(*i);
      return std::nullopt;
    // Integers are tried first, so text that parse_i64 accepts stays an integer and the rest may
    // become a float.
    case FieldType::Number:
      if (auto i = numbers::parse_i64(t)) return Value::integer(*i);
      if (auto f = numbers::parse_float(t)) return Value::floating(f->value);
      return std::nullopt;
    case FieldType::Decimal:
      if (auto d = plan::Decimal::parse(t)) return Value::decimal(*d);
      return std::nullopt;
    case FieldType::Boolean:
      if (auto b = parse_boolean(t)) return Value::boolean(*b);
      return std::nullopt;
    // Text that is not valid JSON is kept as a string, so object does not report failures.
    case FieldType::Object:
      if (auto doc = json::parse(t)) return Value::json(std::move(*doc));
      return Value::string(std::string(t));
    case FieldType::String:
    case FieldType::Date:
    case FieldType::DateTime:
      break;
  }
  return Value::string(std::string(t));
}

TypedValue apply_field_type(Value value, std::string_view type, std::string_view transform) {
  if (value.is_null()) return {};
  auto known = find_type(resolve_transform_type(type, transform));
  bool text_transform = is_text_transform(transform);
  // Without a text transform, an unknown type or a matching kind returns the value unchanged. A
  // text transform skips this shortcut, so even a string declared as string is rewritten.
  if (!text_transform && (!known || keeps_kind(known->type, value.kind()))) return {std::move(value), std::nullopt};

  auto transformed = apply_text_transform(value_to_text(value), transform);
  if (!transformed) return {};
  // Parsing trims as well, so uppercase on " ab " gives "AB", and text that is blank after the
  // transform becomes Null. With no known type the result is a string.
  if (auto converted = parse_typed_text(*transformed, known ? known->name : std::string_view("string")))
    return {std::move(*converted), std::nullopt};
  // Only known types can fail, so the name handed out is one of the static ones.
  if (text_transform) return {Value::string(std::move(*transformed)), known->name};
  return {std::move(value), known->name};
}

json::Json row_to_json(const plan::Row& row) {
  const auto& names = row.names();
  // Sorts positions instead of names, so that a name still leads to its value in row.values, which
  // must be at least as long as names.
  std::vector<std::size_t> order(names.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // std::string's ordering compares bytes as unsigned; stability keeps the first occurrence
  // of a repeated name ahead of the later ones.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
  json::Json out = json::Json::object();
  for (std::size_t k = 0; k < order.size(); ++k) {
    std::size_t i = order[k];
    // Equal names are neighbours after the sort, so a look at the previous one finds repeats.
    // Names b, a, b give the order 1, 0, 2: a is written, then the first b, and the second b is
    // skipped.
    if (k > 0 && names[order[k - 1]] == names[i]) continue;
    out.emplace(names[i], plan::value_to_json(row.values[i]));
  }
  return out;
}

}  // namespace velmora::plan
