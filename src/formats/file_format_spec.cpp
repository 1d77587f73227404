/*
 * Turns a node's props into the one record that describes its file. parse_file_format_spec reads
 * `fields` first and returns at once if that list is malformed; the remaining settings then fall
 * back to defaults instead of failing. The list goes through read_field_types, which picks the
 * object or the positional reader per element and stops at the first fault. Checks for repeated
 * members come in as a callback, since a parsed JSON object no longer shows them.
 */
#include "formats/file_format_spec.h"

#include <array>
#include <functional>

#include "base/text.h"

namespace velmora::formats {

namespace {

constexpr std::string_view kFieldTypeStruct = "struct FieldType";

using RepeatedMember = std::function<bool(std::string_view key)>;

Result<std::string> field_text(const json::Json& v) {
  if (!v.is_string()) return make_error(json::invalid_type(json::describe(v), "a string"));
  return v.get<std::string>();
}

Result<FieldType> read_field_object(const json::Json& obj, const RepeatedMember& repeated) {
  FieldType field;
  std::array<std::pair<std::string_view, std::string*>, 4> members{{
      {"name", &field.name},
      {"physical", &field.physical},
      {"type", &field.type},
      {"transform", &field.transform},
  }};
  // Repeats are looked for in all four members before one is read, so a member given twice is
  // reported ahead of a missing or wrongly typed one.
  for (auto& [key, target] : members)
    if (repeated(key)) return make_error(json::duplicate_field(key));
  for (auto& [key, target] : members) {
    auto it = obj.find(std::string(key));
    if (it == obj.end()) {
      // An absent `physical` or `transform` stays empty. A member that is present but null is not
      // absent: field_text rejects it.
      if (key == "name" || key == "type") return make_error(json::missing_field(key));
      continue;
    }
    auto text = field_text(*it);
    if (!text) return std::move(text).take_error();
    *target = std::move(*text);
  }
  return field;
}

// Positional form: name, physical, type and an optional transform.
Result<FieldType> read_field_array(const json::Json& arr) {
  // This bound also keeps `parts[i]` in range below. The lower bound waits until the elements are
  // read, so [1] fails on the type of its element, while ["a"] fails on its length.
  if (arr.size() > 4) return make_error(json::invalid_length(arr.size(), "fewer elements in array"));
  std::array<std::string, 4> parts;
  for (std::size_t i = 0; i < arr.size(); ++i) {
    auto text = field_text(arr[i]);
    if (!text) return std::move(text).take_error();
    parts[i] = std::move(*text);
  }
  if (arr.size() < 3) return make_error(json::invalid_length(arr.size(), "struct FieldType with 4 elements"));
  return FieldType{std::move(parts[0]), std::move(parts[1]), std::move(parts[2]), std::move(parts[3])};
}

// A character setting: backslash-t is a TAB, anything else its first character.
char32_t setting_char(std::string_view text) {
  // The text compared here is two characters, a backslash and a t. A real TAB character takes the
  // other way and comes back as itself.
  if (text == "\\t") return U'\t';
  std::size_t pos = 0;
  return text::next_scalar(text, pos);
}

std::uint64_t read_unsigned_setting(const plan::NodeSpec& spec, std::string_view key, std::uint64_t fallback) {
  const json::Json* v = plan::get_prop(spec, key);
  if (!v) return fallback;
  return plan::json_as_unsigned(*v).value_or(fallback);
}

}  // namespace

Result<std::vector<FieldType>> read_field_types(const json::Json& value, const RepeatedFieldMember& repeated) {
  if (!value.is_array()) return make_error(json::invalid_type(json::describe(value), "a sequence"));
  std::vector<FieldType> fields;
  fields.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const json::Json& element = value[i];
    // An empty `repeated` counts as no repeats. The captures are references into this iteration,
    // so the callback must not outlive it.
    RepeatedMember member_repeated = [&](std::string_view key) { return repeated && repeated(i, key); };
    Result<FieldType> field = element.is_object()  ? read_field_object(element, member_repeated)
                              : element.is_array() ? read_field_array(element)
                                                   : Result<FieldType>(make_error(json::invalid_type(
                                                         json::describe(element), kFieldTypeStruct)));
    if (!field) return std::move(field).take_error();
    fields.push_back(std::move(*field));
  }
  return fields;
}

Result<FileFormatSpec> parse_file_format_spec(const plan::NodeSpec& spec, std::string_view format) {
  FileFormatSpec out;
  out.format = text::ascii_lower(format);

  // Looked up directly: a present `fields` is read here, and an absent one is no setting.
  const json::Json& props = spec.props();
  if (auto it = props.find("fields"); it != props.end()) {
    plan::get_prop(spec, "fields");
    // Repeats are looked up by their place in the node: member `name` of the third element is
    // "/props/fields/2/name".
    auto fields = read_field_types(*it, [&spec](std::size_t element, std::string_view member) {
      return spec.member_repeated("/props/fields/" + std::to_string(element) + "/" + std::string(member));
    });
    if (!fields) return make_error("invalid fields schema: " + fields.error());
    out.fields = std::move(*fields);
  }

  // The default follows the lower-cased format, so "TSV" also gets a TAB; a configured delimiter
  // wins over both defaults.
  out.delimiter = setting_char(plan::read_prop_text(spec, "delimiter", out.format == "tsv" ? "\t" : ","));
  out.quote_char = setting_char(plan::read_prop_text(spec, "quoteChar", "\""));
  out.escape_char = setting_char(plan::read_prop_text(spec, "escapeChar", "\\"));
  // Trimming comes first, so " # " gives '#', and a blank setting leaves comments off.
  std::string comment(text::trim(plan::read_prop_text(spec, "commentChar", "")));
  if (!comment.empty()) out.comment_char = setting_char(comment);
  out.has_header = plan::read_prop_bool(spec, "hasHeader", true);
  out.skip_rows = read_unsigned_setting(spec, "skipRows", 0);
  out.limit = read_unsigned_setting(spec, "limit", 0);
  out.encoding = plan::read_prop_text(spec, "encoding", "utf-8");
  out.sheet_name = plan::read_prop_text(spec, "sheetName", "");
  out.start_row = read_unsigned_setting(spec, "startRow", 1);
  if (out.start_row == 0) out.start_row = 1;
  out.json_path = plan::read_prop_text(spec, "jsonPath", "$");
  // The comparison is exact: "Array" or an unknown word still means one record.
  out.json_one_record = plan::read_prop_text(spec, "jsonStructure", "object") != "array";
  out.binary_hex = plan::read_prop_text(spec, "binaryEncoding", "base64") == "hex";
  return out;
}

}  // namespace velmora::formats
