/*
 * Sends a file to the reader for its format name and holds the helpers that name and shape
 * columns. Header cells pass through finish_header_names, which fills the empty ones and makes the
 * rest unique. For declared fields, build_file_field_selector is called once for a list, and
 * apply_file_fields then uses that selector on each row. The selector and the list are matched by
 * position, so both must come from the same fields in the same order.
 */
#include "formats/file_reader.h"

#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "formats/binary_reader.h"
#include "formats/delimited_reader.h"
#include "formats/document_reader.h"
#include "plan/field_typing.h"
#include "formats/workbook_reader.h"

namespace velmora::formats {

using plan::Row;
using plan::Value;

std::string generated_column_name(std::size_t position) { return "col_" + std::to_string(position); }

// The first holder of a name keeps it, and a copy never takes a name that a later column already
// has. With a, a, a_2 the second column tries a_2, finds it among the names as read and becomes
// a_3; the third stays a_2.
RenamedHeaders rename_duplicate_headers(std::vector<std::string> names) {
  RenamedHeaders out;
  std::unordered_set<std::string> as_read(names.begin(), names.end());
  std::unordered_set<std::string> taken;
  // The search for a name's next copy resumes where the last one stopped: every number
  // below it is taken or among the names as read, and both sets only grow.
  std::unordered_map<std::string, std::uint64_t> next_number;
  for (auto& name : names) {
    if (taken.insert(name).second) continue;
    // Numbering starts at 2, and `n` refers to the stored counter, so n++ is remembered for the
    // next copy of this name.
    std::uint64_t& n = next_number.try_emplace(name, 2).first->second;
    for (;;) {
      ++out.candidates_tried;
      std::string candidate = name + "_" + std::to_string(n++);
      if (taken.contains(candidate) || as_read.contains(candidate)) continue;
      taken.insert(candidate);
      // Built before the move below, while `name` still holds the old text.
      out.renames.push_back(name + " \u2192 " + candidate);
      name = std::move(candidate);
      break;
    }
  }
  out.names = std::move(names);
  return out;
}

std::vector<std::string> finish_header_names(std::vector<std::string> cells, std::vector<std::string>& warnings) {
  // Positions count from 0. Filling comes before the renaming because a generated name can clash
  // with a real one: "col_1" followed by an empty cell gives col_1 twice, and the second becomes
  // col_1_2.
  for (std::size_t i = 0; i < cells.size(); ++i)
    if (cells[i].empty()) cells[i] = generated_column_name(i);
  RenamedHeaders renamed = rename_duplicate_headers(std::move(cells));
  if (!renamed.renames.empty()) {
    std::string warning = "columns with the same name in the header, renamed: ";
    for (std::size_t i = 0; i < renamed.renames.size(); ++i) {
      if (i > 0) warning += ", ";
      warning += renamed.renames[i];
    }
    warnings.push_back(std::move(warning));
  }
  return std::move(renamed.names);
}

FileFieldSelector build_file_field_selector(const std::vector<FieldType>& fields) {
  std::vector<std::string> sources;
  std::vector<std::string> outputs;
  sources.reserve(fields.size());
  outputs.reserve(fields.size());
  for (const auto& f : fields) {
    sources.push_back(f.physical.empty() ? f.name : f.physical);
    outputs.push_back(f.name);
  }
  return FileFieldSelector{plan::ColumnResolver(std::move(sources)), plan::MergePlan(std::move(outputs))};
}

namespace {

// A value that cannot be had becomes null instead of an error: a missing column, a failed
// transform or text that does not parse as the type.
Value declared_field_value(const Value* found, const FieldType& field) {
  if (!found || found->is_null()) return Value::null();
  std::string_view type = plan::resolve_transform_type(field.type, field.transform);
  auto text = plan::apply_text_transform(plan::value_to_text(*found), field.transform);
  if (!text) return Value::null();
  // With no transform and no resolved type, a value that is not a string keeps its own kind
  // instead of being turned into text.
  if (found->kind() != plan::ValueKind::String && field.transform.empty() && type.empty()) return *found;
  return plan::parse_typed_text(*text, type).value_or(Value::null());
}

}  // namespace

// Without declared fields the row passes through unchanged. Otherwise the result starts from an
// empty row, so columns that no field names are dropped.
Row apply_file_fields(FileFieldSelector& selector, Row row, const std::vector<FieldType>& fields) {
  if (fields.empty()) return row;
  std::vector<Value> values;
  values.reserve(fields.size());
  // One value is pushed per field, null included, which keeps the values in step with the
  // selector's outputs.
  for (std::size_t i = 0; i < fields.size(); ++i)
    values.push_back(declared_field_value(plan::get_mapped_column_value(selector.source, row, i), fields[i]));
  Row out = plan::new_empty_row();
  plan::merge_fields_into_row(selector.output, out, std::move(values), false);
  return out;
}

// `format` alone picks the reader, whatever spec.format says. The settings stay as the spec was
// built: one parsed for "csv" with the default delimiter still carries a comma when read here as
// "tsv".
Result<void> read_file_rows(const std::string& path, std::string_view format, const FileFormatSpec& spec,
                            std::uint64_t& remaining, const FileRowCallback& on_row,
                            std::vector<std::string>& warnings) {
  std::string name = text::ascii_lower(format);
  if (name == "csv" || name == "tsv") return read_delimited_rows(path, spec, remaining, on_row, warnings);
  if (name == "txt" || name == "text") return read_text_lines(path, spec, remaining, on_row);
  if (name == "jsonl" || name == "ndjson") return read_json_lines(path, spec, remaining, on_row);
  if (name == "json") return read_json_document(path, spec, remaining, on_row);
  if (name == "xml") return read_xml_document(path, spec, remaining, on_row);
  if (name == "xls" || name == "xlsx" || name == "xlsm" || name == "xlsb" || name == "ods" || name == "excel")
    return read_workbook_rows(path, spec, remaining, on_row, warnings);
  if (name == "binary") return read_binary_file(path, spec, false, remaining, on_row);
  if (name == "pdf_binary") return read_binary_file(path, spec, true, remaining, on_row);
  // An unknown name fails here, before a reader is called, and the message shows it in lower case.
  return make_error("format '" + name + "' is not available");
}

Result<void> read_file_rows(const std::string& path, const FileFormatSpec& spec, std::uint64_t& remaining,
                            const FileRowCallback& on_row, std::vector<std::string>& warnings) {
  return read_file_rows(path, spec.format, spec, remaining, on_row, warnings);
}

}  // namespace velmora::formats
