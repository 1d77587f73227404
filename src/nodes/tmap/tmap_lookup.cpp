#include "nodes/tmap/tmap_lookup.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

namespace velmora::nodes::tmap {
namespace {

constexpr std::size_t kFirstSlots = 16;

std::size_t hash_key(std::string_view key) { return std::hash<std::string_view>{}(key); }

std::size_t hash_integer(std::int64_t key) {
  // Consecutive keys land far apart; the high bits are the well mixed ones.
  const std::uint64_t h = static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(h ^ (h >> 29));
}

// The integer an Int is written as when the text is exactly that writing ("7", "-12"; not
// "07", "+7", "-0", " 7" or "7.0").
std::optional<std::int64_t> integer_writing(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  char buf[24];
  auto written = std::to_chars(buf, buf + sizeof buf, value);
  if (std::string_view(buf, static_cast<std::size_t>(written.ptr - buf)) != text) return std::nullopt;
  return value;
}

}  // namespace

std::size_t LookupTable::probe(std::string_view key, std::size_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint32_t slot = slots_[i];
    if (slot == 0) return i;
    const Key& k = keys_[slot - 1];
    if (k.hash == hash && k.text == key) return i;
  }
}

void LookupTable::grow() {
  slots_.assign(slots_.empty() ? kFirstSlots : slots_.size() * 2, 0);
  for (std::size_t k = 0; k < keys_.size(); ++k) {
    slots_[probe(keys_[k].text, keys_[k].hash)] = static_cast<std::uint32_t>(k + 1);
  }
}

void LookupTable::add(std::string_view key, plan::Row row) {
  // At most half the slots are used, so a probe ends after a few steps.
  if ((keys_.size() + 1) * 2 > slots_.size()) grow();
  const std::size_t hash = hash_key(key);
  const std::size_t i = probe(key, hash);
  if (slots_[i] == 0) {
    if (keys_.size() >= std::numeric_limits<std::uint32_t>::max() - 1) {
      throw std::length_error("lookup has too many keys");
    }
    keys_.push_back(Key{hash, std::string(key)});
    slots_[i] = static_cast<std::uint32_t>(keys_.size());
  }
  const std::uint32_t number = slots_[i] - 1;
  ++keys_[number].count;
  // The producer left room for fields added downstream; a lookup row never grows, so it keeps
  // only its values (and the table stays small enough to stay in the caches).
  row.values.shrink_to_fit();
  rows_.push_back(std::move(row));
  row_keys_.push_back(number);
}

void LookupTable::seal() {
  std::size_t next = 0;
  for (Key& k : keys_) {
    k.first = next;
    next += k.count;
  }
  std::vector<plan::Row> grouped(rows_.size());
  std::vector<std::size_t> filled(keys_.size(), 0);
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    const Key& k = keys_[row_keys_[r]];
    grouped[k.first + filled[row_keys_[r]]++] = std::move(rows_[r]);
  }
  rows_ = std::move(grouped);
  std::vector<std::uint32_t>().swap(row_keys_);
  index_integer_keys();
}

void LookupTable::index_integer_keys() {
  integer_slots_.clear();
  dense_.clear();
  // Positions must fit the slot; a table that large is only found by text.
  if (rows_.size() >= std::numeric_limits<std::uint32_t>::max()) return;
  std::size_t integers = 0;
  std::int64_t low = std::numeric_limits<std::int64_t>::max();
  std::int64_t high = std::numeric_limits<std::int64_t>::min();
  for (const Key& k : keys_) {
    if (const std::optional<std::int64_t> value = integer_writing(k.text)) {
      ++integers;
      low = std::min(low, *value);
      high = std::max(high, *value);
    }
  }
  if (integers == 0) return;
  // No more than two slots a key (and a few): the positions take less room than hashed slots.
  const std::uint64_t span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
  if (span < integers * 2 + kFirstSlots) {
    dense_.assign(span + 1, DenseSlot{0, 0});
    dense_min_ = low;
    for (const Key& k : keys_) {
      if (const std::optional<std::int64_t> value = integer_writing(k.text)) {
        const std::uint64_t i = static_cast<std::uint64_t>(*value) - static_cast<std::uint64_t>(low);
        dense_[i] = DenseSlot{static_cast<std::uint32_t>(k.first), static_cast<std::uint32_t>(k.count)};
      }
    }
    return;
  }
  std::size_t size = kFirstSlots;
  while (size < integers * 2) size *= 2;
  integer_slots_.assign(size, IntegerSlot{0, 0, 0});
  const std::size_t mask = size - 1;
  for (const Key& k : keys_) {
    const std::optional<std::int64_t> value = integer_writing(k.text);
    if (!value) continue;
    std::size_t i = hash_integer(*value) & mask;
    while (integer_slots_[i].count != 0) i = (i + 1) & mask;
    // Every key has at least one row; distinct texts give distinct integers here.
    integer_slots_[i] = IntegerSlot{*value, static_cast<std::uint32_t>(k.first), static_cast<std::uint32_t>(k.count)};
  }
}

std::span<const plan::Row> LookupTable::find(std::string_view key) const {
  if (slots_.empty()) return {};
  const std::uint32_t slot = slots_[probe(key, hash_key(key))];
  if (slot == 0) return {};
  const Key& k = keys_[slot - 1];
  return {rows_.data() + k.first, k.count};
}

void LookupTable::prefetch(std::string_view key) const {
  if (slots_.empty()) return;
  __builtin_prefetch(&slots_[hash_key(key) & (slots_.size() - 1)]);
}

void LookupTable::prefetch_integer(std::int64_t key) const {
  if (!dense_.empty()) {
    const std::uint64_t i = static_cast<std::uint64_t>(key) - static_cast<std::uint64_t>(dense_min_);
    if (i < dense_.size()) __builtin_prefetch(&dense_[i]);
    return;
  }
  if (integer_slots_.empty()) return;
  __builtin_prefetch(&integer_slots_[hash_integer(key) & (integer_slots_.size() - 1)]);
}

std::span<const plan::Row> LookupTable::find_integer_hashed(std::int64_t key) const {
  if (integer_slots_.empty()) {
    // No key is an integer's text, unless the table was too large to index them.
    if (rows_.size() < std::numeric_limits<std::uint32_t>::max()) return {};
    char buf[24];
    auto written = std::to_chars(buf, buf + sizeof buf, key);
    return find(std::string_view(buf, static_cast<std::size_t>(written.ptr - buf)));
  }
  const std::size_t mask = integer_slots_.size() - 1;
  for (std::size_t i = hash_integer(key) & mask;; i = (i + 1) & mask) {
    const IntegerSlot& slot = integer_slots_[i];
    if (slot.count == 0) return {};
    if (slot.value == key) return {rows_.data() + slot.first, slot.count};
  }
}

}  // namespace velmora::nodes::tmap
