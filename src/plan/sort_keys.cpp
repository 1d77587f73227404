/*
 * Parses key lists into SortKey entries, orders rows by them and picks an extreme value. Both row
 * orderings share less_by_keys and differ only in where the values come from:
 * row_less_by_sort_keys looks fields up as it compares, sort_rows_by_keys reads a table filled
 * beforehand.
 */
#include "plan/sort_keys.h"

#include <cmath>
#include <optional>

#include "base/text.h"
#include "plan/value_folds.h"

namespace velmora::plan {

namespace {

// A bare "desc" is too short to match and stays a field name.
bool ends_with_word(std::string_view t, std::string_view word) {
  // The word needs a separating space or tab: "adesc" names a field.
  if (t.size() < word.size() + 1) return false;
  char sep = t[t.size() - word.size() - 1];
  return (sep == ' ' || sep == '\t') && text::iequals_ascii(t.substr(t.size() - word.size()), word);
}

bool is_quote(char c) { return c == '`' || c == '\'' || c == '"'; }

}  // namespace

// The direction is only a default: "a asc, b" with "desc" sorts a ascending and b descending.
std::vector<SortKey> read_sort_keys(std::string_view fields, std::string_view direction) {
  return parse_sort_keys(fields, text::iequals_ascii(text::trim(direction), "desc"));
}

std::vector<SortKey> parse_sort_keys(std::string_view fields, bool default_descending) {
  std::vector<SortKey> keys;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = fields.find(',', start);
    std::string_view t = text::trim(fields.substr(start, comma == std::string_view::npos ? fields.npos : comma - start));
    bool descending = default_descending;
    // One suffix is taken at most, so "a asc desc" is the field "a asc", descending.
    if (ends_with_word(t, "desc")) {
      descending = true;
      t.remove_suffix(4);
    } else if (ends_with_word(t, "asc")) {
      descending = false;
      t.remove_suffix(3);
    }
    t = text::trim(t);
    // Quotes come off after the suffix, so "`a desc`" names the field "a desc". The size check
    // keeps a lone quote from serving as both ends.
    if (t.size() >= 2 && is_quote(t.front()) && t.back() == t.front()) t = t.substr(1, t.size() - 2);
    if (!t.empty()) keys.push_back(SortKey{std::string(t), descending});
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return keys;
}

namespace {

// Key by key; `a(i)` and `b(i)` give the two values of key i (nullptr when missing).
template <class FieldA, class FieldB>
bool less_by_keys(std::span<const SortKey> keys, FieldA a, FieldB b) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto c = compare_values(a(i), b(i));
    // The first key that differs decides; later ones are not looked at.
    if (c != 0) return keys[i].descending ? c > 0 : c < 0;
  }
  return false;
}

}  // namespace

bool row_less_by_sort_keys(std::span<const SortKey> keys, const Row& a, const Row& b) {
  return less_by_keys(
      keys, [&](std::size_t i) { return get_row_field(a, keys[i].name); },
      [&](std::size_t i) { return get_row_field(b, keys[i].name); });
}

void sort_rows_by_keys(std::vector<Row>& rows, std::span<const SortKey> keys) {
  const std::size_t n = rows.size(), k = keys.size();
  if (k == 0 || n < 2) return;
  // Look every key up once per row rather than once per comparison, then sort positions.
  std::vector<const Value*> cells(n * k);
  // The table is row by row: with 2 keys, key 1 of row 3 is at 3 * 2 + 1 = 7.
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t i = 0; i < k; ++i) cells[r * k + i] = get_row_field(rows[r], keys[i].name);
  std::vector<std::size_t> order(n);
  for (std::size_t r = 0; r < n; ++r) order[r] = r;
  // Only positions move here. The rows must stay in place until the sort ends, since cells holds
  // pointers obtained from them.
  stable_merge_sort(order, [&](std::size_t a, std::size_t b) {
    return less_by_keys(
        keys, [&](std::size_t i) { return cells[a * k + i]; }, [&](std::size_t i) { return cells[b * k + i]; });
  });
  std::vector<Row> sorted;
  sorted.reserve(n);
  // Each position occurs once in order, so no row is moved from twice.
  for (std::size_t r : order) sorted.push_back(std::move(rows[r]));
  rows = std::move(sorted);
}

// Values are added in span order because a tie keeps the earlier one.
Value pick_extreme_value(std::span<const Value> values, bool want_max) {
  ExtremeFold fold(want_max);
  for (const Value& v : values) fold.add(v);
  return fold.result();
}

}  // namespace velmora::plan
