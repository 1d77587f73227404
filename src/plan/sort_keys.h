#pragma once
// Ordering rows by a list of keys read from node settings ("a, b desc, `c d` asc"), and
// picking the minimum or maximum of a list of values.
#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plan/row.h"
#include "plan/value.h"

namespace velmora::plan {

struct SortKey {
  std::string name;  // never empty
  bool descending = false;
  friend bool operator==(const SortKey&, const SortKey&) = default;
};

// `direction` (trimmed) equal to "desc" in any letter case makes descending the default of
// keys without a suffix; anything else, empty included, makes it ascending.
std::vector<SortKey> read_sort_keys(std::string_view fields, std::string_view direction);
// Pieces split at every "," (before quotes are looked at); each may end with " desc",
// "\tdesc", " asc" or "\tasc" in any letter case and may be quoted with ` ' or ".
// Pieces with an empty name give no key.
std::vector<SortKey> parse_sort_keys(std::string_view fields, bool default_descending);

// Key by key with compare_values (missing fields and Null last ascending, first
// descending); false when every key is equal.
bool row_less_by_sort_keys(std::span<const SortKey> keys, const Row& a, const Row& b);

// Stable merge sort that stays well-defined when `less` is not a strict weak ordering
// (compare_values with NaN is not), unlike std::sort and std::stable_sort. Elements must be
// default-constructible and movable.
template <class T, class Less>
void stable_merge_sort(std::vector<T>& items, Less less);

// Stable sort of rows by the keys.
void sort_rows_by_keys(std::vector<Row>& rows, std::span<const SortKey> keys);

// The least (or greatest) non-Null value. Exact when every value is an Int, a Decimal or a
// String holding a plain decimal number (trimmed; the String comes back as that Decimal);
// otherwise in floating point over the values that read as numbers (a String untrimmed,
// coming back as a Float), the others skipped. Ties keep the earlier value; a NaN is never
// chosen over a number. Null when nothing qualifies.
Value pick_extreme_value(std::span<const Value> values, bool want_max);

template <class T, class Less>
void stable_merge_sort(std::vector<T>& items, Less less) {
  const std::size_t n = items.size();
  if (n < 2) return;
  // Short runs by insertion; every loop is bounded by indices, never by the comparator.
  constexpr std::size_t kRun = 24;
  for (std::size_t start = 0; start < n; start += kRun) {
    std::size_t end = std::min(n, start + kRun);
    for (std::size_t i = start + 1; i < end; ++i) {
      std::size_t j = i;
      while (j > start && less(items[i], items[j - 1])) --j;
      if (j == i) continue;
      T moving = std::move(items[i]);
      for (std::size_t k = i; k > j; --k) items[k] = std::move(items[k - 1]);
      items[j] = std::move(moving);
    }
  }
  if (n <= kRun) return;
  std::vector<T> buffer(n);
  std::vector<T>* from = &items;
  std::vector<T>* to = &buffer;
  for (std::size_t width = kRun; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      std::size_t mid = std::min(n, lo + width), hi = std::min(n, lo + 2 * width);
      std::size_t i = lo, j = mid, out = lo;
      // Equal elements come from the left run first: that is what keeps the sort stable.
      while (i < mid && j < hi) {
        if (less((*from)[j], (*from)[i]))
          (*to)[out++] = std::move((*from)[j++]);
        else
          (*to)[out++] = std::move((*from)[i++]);
      }
      while (i < mid) (*to)[out++] = std::move((*from)[i++]);
      while (j < hi) (*to)[out++] = std::move((*from)[j++]);
    }
    std::swap(from, to);
  }
  if (from != &items) items = std::move(buffer);
}

}  // namespace velmora::plan
