#include "nodes/tmap/tmap_lookup.h"

#include <functional>
#include <limits>
#include <stdexcept>
#include <utility>

namespace velmora::nodes::tmap {
namespace {

constexpr std::size_t kFirstSlots = 16;

std::size_t hash_key(std::string_view key) { return std::hash<std::string_view>{}(key); }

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
}

std::span<const plan::Row> LookupTable::find(std::string_view key) const {
  if (slots_.empty()) return {};
  const std::uint32_t slot = slots_[probe(key, hash_key(key))];
  if (slot == 0) return {};
  const Key& k = keys_[slot - 1];
  return {rows_.data() + k.first, k.count};
}

}  // namespace velmora::nodes::tmap
