#include "formats/delimited_reader.h"

#include <optional>

#include "base/text.h"

namespace velmora::formats {

using plan::Row;
using plan::Value;

namespace {

std::string utf8_of(char32_t c) {
  std::string out;
  text::append_utf8(out, c);
  return out;
}

// Blank lines, and comment lines when a comment character is set, carry no record.
bool is_skipped_line(std::string_view line, const std::optional<char32_t>& comment) {
  std::string_view rest = text::trim_start(line);
  if (rest.empty()) return true;
  if (!comment) return false;
  std::size_t pos = 0;
  return text::next_scalar(rest, pos) == *comment;
}

// A line without the quote character: pieces between delimiters, each trimmed; empty pieces
// are kept, a trailing one too.
void split_plain(std::string_view line, std::string_view delimiter, std::vector<std::string>& values) {
  values.clear();
  std::size_t start = 0;
  for (;;) {
    std::size_t at = line.find(delimiter, start);
    std::string_view piece = line.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    values.emplace_back(text::trim(piece));
    if (at == std::string_view::npos) return;
    start = at + delimiter.size();
  }
}

// Row schemas of the records read without a header (or beyond it), by width.
class GeneratedSchemas {
 public:
  const plan::RowSchemaPtr& of_width(std::size_t width) {
    if (schemas_.size() <= width) schemas_.resize(width + 1);
    if (!schemas_[width]) {
      std::vector<std::string> names;
      names.reserve(width);
      for (std::size_t i = 0; i < width; ++i) names.push_back(generated_column_name(i));
      schemas_[width] = plan::build_row_schema(std::move(names));
    }
    return schemas_[width];
  }

 private:
  std::vector<plan::RowSchemaPtr> schemas_;
};

std::vector<Value> string_values(std::vector<std::string>& texts) {
  std::vector<Value> values = plan::values_with_room(texts.size());
  for (auto& t : texts) values.push_back(Value::string(std::move(t)));
  return values;
}

struct RaggedCount {
  std::uint64_t fewer = 0;
  std::uint64_t more = 0;
  std::uint64_t first_record = 0;

  void append_warning(std::vector<std::string>& warnings) const {
    if (fewer + more == 0) return;
    warnings.push_back(std::to_string(fewer) +
                       " row(s) with fewer values than the header (missing fields set to null), " +
                       std::to_string(more) + " with more (extra values in col_N) \u2014 first at data row " +
                       std::to_string(first_record));
  }
};

// A record whose width differs from the header's: header names first, generated names
// beyond, then the header names it lacks as Null.
Row ragged_row(const std::vector<std::string>& header, std::vector<std::string>& texts) {
  Row row = plan::new_empty_row();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string name = i < header.size() ? header[i] : generated_column_name(i);
    plan::set_row_field(row, name, Value::string(std::move(texts[i])));
  }
  for (const auto& name : header) plan::add_row_field_if_absent(row, name, Value::null());
  return row;
}

}  // namespace

Result<void> parse_delimited_record(std::string record, const FileFormatSpec& spec, LineSource& source,
                                    std::vector<std::string>& values) {
  values.clear();
  const char32_t quote = spec.quote_char;
  const char32_t delimiter = spec.delimiter;
  const bool escapes = spec.escape_char && *spec.escape_char != quote;
  const char32_t escape = escapes ? *spec.escape_char : 0;

  // With ASCII special characters a run of other bytes can be copied at once: no byte of a
  // multi-byte UTF-8 sequence is ASCII.
  const bool ascii = quote < 0x80 && delimiter < 0x80 && escape < 0x80;
  auto is_special = [&](char b) {
    auto u = static_cast<unsigned char>(b);
    return u == quote || u == delimiter || (escapes && u == escape);
  };

  std::string field;
  bool in_quotes = false;
  bool quoted = false;
  auto end_field = [&] {
    values.push_back(quoted ? std::move(field) : std::string(text::trim(field)));
    field.clear();
    quoted = false;
  };

  std::size_t pos = 0;
  std::string more;
  for (;;) {
    while (pos < record.size()) {
      if (ascii && !is_special(record[pos])) {
        std::size_t run = pos + 1;
        while (run < record.size() && !is_special(record[run])) ++run;
        field.append(record, pos, run - pos);
        pos = run;
        continue;
      }
      std::size_t start = pos;
      char32_t c = text::next_scalar(record, pos);
      if (!in_quotes) {
        // White space before an opening quote is dropped; a quote after text is text.
        if (c == quote && text::is_blank(field)) {
          field.clear();
          in_quotes = quoted = true;
        } else if (c == delimiter) {
          end_field();
        } else {
          field.append(record, start, pos - start);
        }
        continue;
      }
      if (pos < record.size()) {
        std::size_t after = pos;
        char32_t n = text::next_scalar(record, after);
        if ((escapes && c == escape && (n == quote || n == escape)) || (c == quote && n == quote)) {
          field.append(record, pos, after - pos);
          pos = after;
          continue;
        }
      }
      if (c == quote)
        in_quotes = false;
      else
        field.append(record, start, pos - start);
    }
    if (!in_quotes) break;
    auto got = next_line(source, more);
    if (!got) return std::move(got).take_error();
    if (!*got) return make_error("unterminated quoted field at the end of the file");
    record.push_back('\n');
    record += more;
  }
  end_field();
  return {};
}

Result<void> read_delimited_rows(const std::string& path, const FileFormatSpec& spec, std::uint64_t& remaining,
                                 const FileRowCallback& on_row, std::vector<std::string>& warnings) {
  auto opened = open_line_source(path, spec.encoding);
  if (!opened) return std::move(opened).take_error();
  LineSource& source = *opened;

  std::string line;
  for (std::uint64_t skipped = 0; skipped < spec.skip_rows; ++skipped) {
    auto got = next_line(source, line);
    if (got && !*got) return {};  // a failing line still counts as skipped
  }

  FileFieldSelector selector = build_file_field_selector(spec.fields);
  const std::string quote = utf8_of(spec.quote_char);
  const std::string delimiter = utf8_of(spec.delimiter);
  RowDelivery delivery(remaining, on_row);
  RaggedCount ragged;
  std::uint64_t records = 0;
  bool header_taken = false;
  std::vector<std::string> header;
  plan::RowSchemaPtr header_schema;
  GeneratedSchemas generated;
  std::vector<std::string> texts;

  auto read = [&]() -> Result<void> {
    while (delivery.open()) {
      auto got = next_line(source, line);
      if (!got) return std::move(got).take_error();
      if (!*got) return {};
      if (is_skipped_line(line, spec.comment_char)) continue;

      if (line.find(quote) == std::string::npos) {
        split_plain(line, delimiter, texts);
      } else {
        auto parsed = parse_delimited_record(std::move(line), spec, source, texts);
        if (!parsed) return parsed;
      }

      if (spec.has_header && !header_taken) {
        header = finish_header_names(std::move(texts), warnings);
        header_schema = plan::build_row_schema(header);
        header_taken = true;
        continue;
      }

      ++records;
      Row row;
      if (!header_taken) {
        row = Row(generated.of_width(texts.size()), string_values(texts));
      } else if (texts.size() == header.size()) {
        row = Row(header_schema, string_values(texts));
      } else {
        (texts.size() < header.size() ? ragged.fewer : ragged.more) += 1;
        if (ragged.first_record == 0) ragged.first_record = records;
        row = ragged_row(header, texts);
      }
      if (!delivery.deliver(apply_file_fields(selector, std::move(row), spec.fields))) return {};
    }
    return {};
  };
  Result<void> result = read();
  ragged.append_warning(warnings);
  return result;
}

Result<void> read_numbered_lines(const std::string& path, std::string_view encoding, std::uint64_t skip,
                                 RowDelivery& delivery, const NumberedLineRow& make_row) {
  auto opened = open_line_source(path, encoding);
  if (!opened) return std::move(opened).take_error();
  LineSource& source = *opened;
  std::string line;
  for (std::uint64_t number = 1; delivery.open(); ++number) {
    auto got = next_line(source, line);
    if (!got) return std::move(got).take_error();
    if (!*got) return {};
    if (number <= skip) continue;
    auto row = make_row(line, number);
    if (!row) return std::move(row).take_error();
    if (*row && !delivery.deliver(std::move(**row))) return {};
  }
  return {};
}

Result<void> read_text_lines(const std::string& path, const FileFormatSpec& spec, std::uint64_t& remaining,
                             const FileRowCallback& on_row) {
  static const plan::RowSchemaPtr schema = plan::build_row_schema({"line", "line_number"});
  RowDelivery delivery(remaining, on_row);
  return read_numbered_lines(path, spec.encoding, spec.skip_rows, delivery,
                             [](std::string& line, std::uint64_t number) -> Result<std::optional<Row>> {
                               std::vector<Value> values;
                               values.reserve(2);
                               values.push_back(Value::string(std::move(line)));
                               values.push_back(Value::integer(static_cast<std::int64_t>(number)));
                               return std::optional<Row>(Row(schema, std::move(values)));
                             });
}

}  // namespace velmora::formats
