/*
 * Groups rows by a text key, with index_ mapping each key to its place in parts_; all add calls
 * must come before the first take.
 */
#include "nodes/window/window_partitions.h"

#include <utility>

namespace velmora::nodes::window {

// The slots are sized from fields_, as the parameter is already moved from; this needs fields_
// declared before slots_.
WindowPartitions::WindowPartitions(std::vector<std::string> fields)
    : fields_(std::move(fields)), slots_(fields_.size()) {}

void WindowPartitions::append_key(const plan::Row& row, std::string& out) {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    // Keeps "ab", "c" apart from "a", "bc".
    if (i > 0) out += '\x01';
    if (const plan::Value* v = slots_[i].find(row, fields_[i])) plan::append_value_text(*v, out);
  }
}

void WindowPartitions::add(plan::Row row) {
  key_.clear();
  append_key(row, key_);
  auto it = index_.find(key_);
  if (it == index_.end()) {
    it = index_.emplace(key_, parts_.size()).first;
    parts_.emplace_back();
  }
  parts_[it->second].push_back(std::move(row));
}

std::vector<plan::Row> WindowPartitions::take(std::size_t i) {
  if (i == 0) plan::NameMap<std::size_t>().swap(index_);  // no row joins a partition any more
  return std::exchange(parts_[i], {});
}

}  // namespace velmora::nodes::window
