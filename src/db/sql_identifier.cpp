/*
 * Doubles quote characters to write a name into SQL text and, separately, decides whether a name,
 * a dotted table reference or an ORDER BY list may go in unchanged. The checks are layered: a list
 * is cut at commas, an item into words, its first word at dots, and each part must pass the
 * identifier test. The splitters share one rule, that a double quote flips the quoted state, so a
 * doubled quote flips it twice and changes nothing. The checks return no rewritten text, only a
 * verdict.
 */
#include "db/sql_identifier.h"

#include <fmt/format.h>

#include "base/text.h"

namespace velmora::db {

std::string quote_identifier(bool mysql, std::string_view name) {
  const char q = mysql ? '`' : '"';
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back(q);
  for (char c : name) {
    out.push_back(c);
    // With double quotes, a"b becomes "a""b", so the inner quote cannot end the identifier early.
    if (c == q) out.push_back(q);
  }
  out.push_back(q);
  return out;
}

namespace {

bool safe_quoted_identifier(std::string_view inner) {
  if (inner.empty() || inner.find('\0') != std::string_view::npos) return false;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '"') continue;
    // A doubled quote is skipped as a pair: a""b passes, while the lone quote in a"b is refused.
    if (i + 1 < inner.size() && inner[i + 1] == '"') {
      ++i;
      continue;
    }
    return false;
  }
  return true;
}

bool ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool safe_bare_identifier(std::string_view name) {
  // Decoding below relies on this check; next_scalar then moves pos past each character, which is
  // what ends the loop.
  if (!text::is_valid_utf8(name)) return false;
  std::size_t pos = 0;
  bool first = true;
  while (pos < name.size()) {
    char32_t c = text::next_scalar(name, pos);
    bool ok;
    if (first) {
      ok = ascii_letter(c) || c == '_' || (c > 0x7F && text::is_alphabetic(c));
    } else {
      ok = ascii_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           (c > 0x7F && (text::is_alphabetic(c) || text::is_numeric(c)));
    }
    if (!ok) return false;
    first = false;
  }
  return true;
}

}  // namespace

bool is_safe_identifier(std::string_view name) {
  if (name.empty()) return false;
  // The length test keeps a lone quote from counting as both opening and closing; it goes to the
  // bare check and fails there.
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
    return safe_quoted_identifier(name.substr(1, name.size() - 2));
  return safe_bare_identifier(name);
}

// The parts are views into name, which must outlive them. An empty part is kept, so a..b gives
// three parts and the middle one fails the identifier test.
std::vector<std::string_view> split_qualified_name(std::string_view name) {
  std::vector<std::string_view> parts;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '"') quoted = !quoted;
    if (name[i] == '.' && !quoted) {
      parts.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(name.substr(start));
  return parts;
}

Result<void> check_table_reference(std::string_view reference) {
  for (std::string_view part : split_qualified_name(reference))
    if (!is_safe_identifier(part))
      return make_error(fmt::format("invalid table name {}: use letters, digits and _, or a double-quoted name",
                                    reference));
  return {};
}

namespace {

// The words of one ORDER BY item, split at white space outside double quotes.
std::vector<std::string_view> order_item_words(std::string_view item) {
  std::vector<std::string_view> words;
  bool quoted = false;
  std::size_t start = std::string_view::npos;
  // Runs one step past the end so that the last word is stored, even when its quote is never
  // closed.
  for (std::size_t i = 0; i <= item.size(); ++i) {
    bool blank = i == item.size() || (!quoted && (item[i] == ' ' || item[i] == '\t' || item[i] == '\n' ||
                                                  item[i] == '\r'));
    if (i < item.size() && item[i] == '"') quoted = !quoted;
    if (blank) {
      if (start != std::string_view::npos) words.push_back(item.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
  }
  return words;
}

bool order_item_ok(std::string_view item) {
  std::vector<std::string_view> w = order_item_words(item);
  // Refuses an empty list, and the gap in "a,,b" or after a trailing comma.
  if (w.empty()) return false;
  for (std::string_view part : split_qualified_name(w[0]))
    if (!is_safe_identifier(part)) return false;
  // i counts the words accepted so far, and any left over refuse the item. "name DESC NULLS LAST"
  // takes i from 1 to 2 to 4, the word count; "name NULLS" stays at 1 of 2 and fails.
  std::size_t i = 1;
  if (i < w.size() && (text::iequals_ascii(w[i], "ASC") || text::iequals_ascii(w[i], "DESC"))) ++i;
  if (i + 1 < w.size() && text::iequals_ascii(w[i], "NULLS") &&
      (text::iequals_ascii(w[i + 1], "FIRST") || text::iequals_ascii(w[i + 1], "LAST")))
    i += 2;
  return i == w.size();
}

}  // namespace

Result<void> check_order_by(std::string_view order_by) {
  std::size_t start = 0;
  bool quoted = false;
  for (std::size_t i = 0; i <= order_by.size(); ++i) {
    if (i < order_by.size() && order_by[i] == '"') quoted = !quoted;
    // The end of the text closes the last item just as a comma does; a comma inside quotes belongs
    // to the name.
    if (i == order_by.size() || (order_by[i] == ',' && !quoted)) {
      if (!order_item_ok(order_by.substr(start, i - start)))
        return make_error(fmt::format(
            "invalid orderBy {}: list columns with ASC or DESC and NULLS FIRST or LAST, separated by commas",
            order_by));
      start = i + 1;
    }
  }
  return {};
}

}  // namespace velmora::db
