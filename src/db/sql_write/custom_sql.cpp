/*
 * Scans a statement once from left to right and builds both parameter styles side by side, then
 * picks a record's values to match one of them. Quoted literals, quoted names and comments are
 * copied whole, so braces inside them never become parameters. The style chosen when collecting
 * values must be that of the text being executed, since the two name lists can differ in length
 * and order.
 */
#include "db/sql_write/custom_sql.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace velmora::db::sql_write {

bool is_placeholder_name(std::string_view text) {
  if (text.empty()) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(text[0])) return false;
  return std::all_of(text.begin() + 1, text.end(), [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}

namespace {

// A procedural block keeps its semicolons; anything else loses the trailing ones.
std::string_view strip_trailing_semicolons(std::string_view text) {
  // The upper-case copy serves only the keyword test; the text returned keeps its case. White
  // space is trimmed after each semicolon removed, so "; ;" at the end goes entirely.
  const std::string upper = text::to_upper(text);
  if (upper.starts_with("BEGIN") || upper.starts_with("DECLARE")) return text;
  while (!text.empty() && text.back() == ';') text = text::trim_end(text.substr(0, text.size() - 1));
  return text;
}

}  // namespace

// For "a={x}, b={y}, c={x}" the numbered text is "a=$1, b=$2, c=$1" with names x, y, and the other
// is "a=?, b=?, c=?" with names x, y, x.
Result<CustomSqlStatement> compile_custom_sql(std::string_view input) {
  const std::string_view s = strip_trailing_semicolons(input);
  CustomSqlStatement out;
  auto copy = [&](std::string_view seg) {
    out.numbered_text += seg;
    out.question_text += seg;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\'') {
      std::size_t j = i + 1;
      // Finds the end of the literal: a doubled quote, as in 'it''s', continues it, and an
      // unclosed one runs to the end of the text.
      for (;;) {
        std::size_t q = s.find('\'', j);
        if (q == std::string_view::npos) {
          j = s.size();
          break;
        }
        if (q + 1 < s.size() && s[q + 1] == '\'') {
          j = q + 2;
          continue;
        }
        j = q + 1;
        break;
      }
      const std::string_view literal = s.substr(i, j - i);
      const std::size_t open = literal.find('{');
      if (open != std::string_view::npos) {
        const std::size_t close = literal.find('}', open + 1);
        if (close != std::string_view::npos) {
          const std::string_view name = literal.substr(open + 1, close - open - 1);
          // Braces that hold no placeholder name are ordinary text, so a JSON literal such as
          // '{"a":1}' passes.
          if (is_placeholder_name(name))
            return make_error(fmt::format(
                "custom SQL: {{{}}} is inside quotes: write {{{}}} without quotes (the value is passed as a parameter)",
                name, name));
        }
      }
      copy(literal);
      i = j;
    } else if (c == '"') {
      std::size_t q = s.find('"', i + 1);
      std::size_t j = q == std::string_view::npos ? s.size() : q + 1;
      copy(s.substr(i, j - i));
      i = j;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      // Stops before the newline, which the next turn copies as plain text.
      std::size_t q = s.find('\n', i);
      std::size_t j = q == std::string_view::npos ? s.size() : q;
      copy(s.substr(i, j - i));
      i = j;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      std::size_t q = s.find("*/", i + 2);
      std::size_t j = q == std::string_view::npos ? s.size() : q + 2;
      copy(s.substr(i, j - i));
      i = j;
    } else if (c == '{') {
      std::size_t close = s.find('}', i + 1);
      const std::string_view name =
          close == std::string_view::npos ? std::string_view() : s.substr(i + 1, close - i - 1);
      // Otherwise only the brace is copied and scanning resumes right after it, so in "{ {id}" the
      // inner {id} is still found.
      if (close != std::string_view::npos && is_placeholder_name(name)) {
        auto found = std::find(out.distinct_names.begin(), out.distinct_names.end(), name);
        // Taken before the name is appended, which may invalidate found. A new name gets the next
        // number, $3 after two names; a repeated one gets its earlier number.
        std::size_t number = static_cast<std::size_t>(found - out.distinct_names.begin()) + 1;
        if (found == out.distinct_names.end()) out.distinct_names.emplace_back(name);
        out.numbered_text += fmt::format("${}", number);
        out.question_text += '?';
        out.occurrence_names.emplace_back(name);
        i = close + 1;
      } else {
        copy(s.substr(i, 1));
        ++i;
      }
    } else {
      copy(s.substr(i, 1));
      ++i;
    }
  }
  return out;
}

Result<std::vector<json::Json>> collect_custom_sql_params(const CustomSqlStatement& statement,
                                                          const json::Json& record, bool numbered) {
  const auto& names = numbered ? statement.distinct_names : statement.occurrence_names;
  std::vector<json::Json> values;
  values.reserve(names.size());
  for (const std::string& name : names) {
    // A record that is not an object fails at the first name, but is accepted when the statement
    // names no fields. A member that is present but null is passed on as null; only a missing one
    // is an error.
    auto it = record.is_object() ? record.find(name) : record.end();
    if (!record.is_object() || it == record.end())
      return make_error(fmt::format("custom SQL: the field '{}' is not in the incoming row", name));
    values.push_back(*it);
  }
  return values;
}

}  // namespace velmora::db::sql_write
