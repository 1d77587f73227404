#pragma once
// Typing of the fields every reader produces (JSON members, XML texts, file cells, mapped
// columns): a declared type name plus an optional transform name, both plain setting texts.
// Nothing here fails as an operation: a value that cannot be converted is kept, and the
// caller learns the type it could not reach so that it can count and report it.
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "plan/row.h"
#include "plan/value.h"

namespace velmora::plan {

// The type named by a cast transform ("to_int", "to_float" -> "decimal", ...), otherwise
// the declared type unchanged (the returned view then aliases `type`).
std::string_view resolve_transform_type(std::string_view type, std::string_view transform);

// "trim", "uppercase", "lowercase" (full Unicode mappings) and "nullify_empty"; nullopt only
// from "nullify_empty" on a blank text. Any other transform returns the text unchanged.
std::optional<std::string> apply_text_transform(std::string_view text, std::string_view transform);

// The text, trimmed, read as the named type: an empty trimmed text is Null whatever the
// type; only "float", "number", "integer", "decimal" and "boolean" can fail (nullopt).
std::optional<plan::Value> parse_typed_text(std::string_view text, std::string_view type);

struct TypedValue {
  plan::Value value;
  // The effective type that could not be reached; when set, `value` is what came in (or
  // the transformed text when a text transform was given). Points at static storage.
  std::optional<std::string_view> failed_type;
};

// The whole typing of one field: cast or text transform, the keep rules of each type,
// conversion through the value's text.
TypedValue apply_field_type(plan::Value value, std::string_view type, std::string_view transform);

// The row as a JSON object with its members in byte order of the names (not schema order);
// a name held twice gives one member with the value of its first occurrence.
json::Json row_to_json(const plan::Row& row);

}  // namespace velmora::plan
