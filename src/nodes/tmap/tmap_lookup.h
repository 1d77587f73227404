#pragma once
// The rows of one tmap lookup by key text, built while the lookup's input is read and only
// read afterwards. A main row probes it once per combination, so it is laid out for probing:
// the slots are a small array of key numbers, the keys sit side by side with their hashes,
// and the rows of one key are contiguous, in arrival order, each holding exactly its values.
// Keys that are the text of an integer are also found by the integer itself, so that a main
// key computed as an Int is matched without writing it out and hashing its text; integer keys
// that fill most of their range are found by position in it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plan/row.h"

namespace velmora::nodes::tmap {

class LookupTable {
 public:
  // Files the row under the key; before seal() only.
  void add(std::string_view key, plan::Row row);
  // Groups the rows by key. Rows found afterwards stay where they are until the table goes.
  void seal();

  // The rows of the key, in arrival order; empty when the key has none.
  std::span<const plan::Row> find(std::string_view key) const;
  // The same as find() of the integer's text (after seal()). Keys of a dense range are
  // found inline: a main key per row asks, and that is one subtraction and one comparison.
  std::span<const plan::Row> find_integer(std::int64_t key) const {
    if (!dense_.empty()) {
      const std::uint64_t i = static_cast<std::uint64_t>(key) - static_cast<std::uint64_t>(dense_min_);
      if (i >= dense_.size()) return {};
      return {rows_.data() + dense_[i].first, dense_[i].count};
    }
    return find_integer_hashed(key);
  }
  // Starts loading where find() / find_integer() of the key will look first, so that several
  // keys can be looked for while their memory arrives together.
  void prefetch(std::string_view key) const;
  void prefetch_integer(std::int64_t key) const;
  std::size_t key_count() const { return keys_.size(); }

 private:
  struct Key {
    std::size_t hash;
    std::string text;
    std::size_t first = 0;  // in rows_, once sealed
    std::size_t count = 0;
  };

  // A key whose text is exactly how an Int is written, with its rows.
  struct IntegerSlot {
    std::int64_t value;
    std::uint32_t first;
    std::uint32_t count;  // 0: an empty slot
  };

  // The rows of one integer key of a dense range; count 0: none.
  struct DenseSlot {
    std::uint32_t first;
    std::uint32_t count;
  };

  // The slot holding the key, or the empty slot where it belongs.
  std::size_t probe(std::string_view key, std::size_t hash) const;
  void grow();
  // find_integer() without a dense range.
  std::span<const plan::Row> find_integer_hashed(std::int64_t key) const;
  void index_integer_keys();

  std::vector<Key> keys_;
  std::vector<std::uint32_t> slots_;  // key number + 1; 0 is empty. A power of two long.
  std::vector<plan::Row> rows_;
  std::vector<std::uint32_t> row_keys_;  // before seal(): the key number of each row of rows_
  std::vector<IntegerSlot> integer_slots_;  // a power of two long, at most half used; or empty
  // When the integer keys fill most of their range: slot i is the key dense_min_ + i, and
  // integer_slots_ stays empty. Consecutive keys then sit side by side.
  std::vector<DenseSlot> dense_;
  std::int64_t dense_min_ = 0;
};

}  // namespace velmora::nodes::tmap
