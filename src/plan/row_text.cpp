/*
 * Writes rows as JSON objects, quotes fields for delimited lines and turns field names into XML
 * element names. The two JSON forms take different paths: the compact one appends each value
 * straight to the output, while the indented one builds a JSON document per value and lays out the
 * shared writer's text again. The quoting and naming functions stand apart and work on UTF-8 text
 * alone.
 */
#include "plan/row_text.h"

#include <algorithm>

#include "base/text.h"

namespace velmora::plan {

namespace {

// XML 1.0 NameStartChar.
bool is_xml_name_start(char32_t c) {
  // The colon passes here, but sanitize_xml_name drops colons before it asks.
  return c == ':' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
         (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool is_ascii_alnum(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The shared indented writer uses two spaces per level; lay it out with `unit` spaces per
// level, every line after the first one level deeper (strings hold no raw line breaks).
void append_reindented(std::string_view two_space, const std::string& unit, std::string& out) {
  std::size_t start = 0;
  bool first = true;
  while (start <= two_space.size()) {
    std::size_t end = two_space.find('\n', start);
    std::string_view line = two_space.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!first) {
      out += '\n';
      // The writer's own indent is measured, removed and rebuilt. With a unit of 4, a line
      // indented by 2 gets 2 / 2 + 1 = 2 units, so 8 spaces; a closing bracket at 0 gets one unit
      // and lines up with its member's name.
      std::size_t spaces = line.find_first_not_of(' ');
      if (spaces == std::string_view::npos) spaces = line.size();
      for (std::size_t level = 0; level < spaces / 2 + 1; ++level) out += unit;
      line.remove_prefix(spaces);
    }
    out += line;
    first = false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

}  // namespace

std::string format_row_json_object(const Row& row, const std::vector<std::string>& names, unsigned width) {
  // Without this the indented form would put an empty line between the braces.
  if (names.empty()) return "{}";
  std::string out;
  if (width == 0) {
    out += '{';
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out += ',';
      json::write_string(names[i], out);
      out += ':';
      if (const Value* v = get_row_field(row, names[i]))
        append_value_json(*v, out);
      else
        out += "null";
    }
    out += '}';
    return out;
  }
  std::string unit(width, ' ');
  out += "{\n";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ",\n";
    out += unit;
    json::write_string(names[i], out);
    out += ": ";
    const Value* v = get_row_field(row, names[i]);
    append_reindented(json::to_indented(v ? value_to_json(*v) : json::Json(nullptr)), unit, out);
  }
  out += "\n}";
  return out;
}

std::string quote_csv_field(std::string_view text, char32_t delimiter, char32_t quote) {
  std::string delim, q;
  text::append_utf8(delim, delimiter);
  text::append_utf8(q, quote);
  // The search is for the encoded bytes, so a delimiter or quote outside ASCII is matched as a
  // whole sequence.
  bool needs = text.find(delim) != std::string_view::npos || text.find(q) != std::string_view::npos ||
               text.find_first_of("\n\r") != std::string_view::npos;
  if (!needs) return std::string(text);
  std::string out = q;
  std::size_t pos = 0;
  // With the quote ", the text a"b gives a, then two quotes, then b from pos 2, all between the
  // outer quotes.
  for (;;) {
    std::size_t hit = text.find(q, pos);
    out.append(text.substr(pos, hit == std::string_view::npos ? std::string_view::npos : hit - pos));
    if (hit == std::string_view::npos) break;
    out += q;
    out += q;
    pos = hit + q.size();
  }
  out += q;
  return out;
}

std::string sanitize_xml_name(std::string_view name) {
  std::string out;
  std::size_t pos = 0;
  char32_t first = 0;
  while (pos < name.size()) {
    // next_scalar moves pos forward, which is why the loop can skip a character with a plain
    // continue.
    char32_t c = text::next_scalar(name, pos);
    bool keep = is_ascii_alnum(c) || c == '-' || c == '_' || (c >= 0x80 && (text::is_alphabetic(c) || text::is_numeric(c)));
    if (!keep) continue;
    // The first kept character counts, not the first of the input: "!1a" is judged by "1" and
    // becomes "_1a".
    if (out.empty()) first = c;
    text::append_utf8(out, c);
  }
  if (out.empty() || !is_xml_name_start(first)) out.insert(0, 1, '_');
  if (out == "_") return "_field";
  return out;
}

json::Json row_to_json_ordered(const Row& row) {
  json::Json out = json::Json::object();
  const auto& names = row.names();
  // Names without a value, or values without a name, are left out.
  const std::size_t n = std::min(names.size(), row.values.size());
  for (std::size_t i = 0; i < n; ++i) out[names[i]] = value_to_json(row.values[i]);
  return out;
}

}  // namespace velmora::plan
