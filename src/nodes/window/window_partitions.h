#pragma once
// The partitions of a window node's input: rows grouped by the text of their partition
// fields, the groups in the order their keys first appeared, rows in arrival order.
#include <cstddef>
#include <string>
#include <vector>

#include "plan/name_map.h"
#include "plan/row.h"

namespace velmora::nodes::window {

class WindowPartitions {
 public:
  explicit WindowPartitions(std::vector<std::string> fields);

  // The value texts of the partition fields joined by U+0001; a missing field gives "".
  // Without partition fields every row has the empty key.
  void append_key(const plan::Row& row, std::string& out);
  void add(plan::Row row);

  std::size_t count() const { return parts_.size(); }
  // Moves partition i out; what it held is freed here, so memory shrinks as partitions
  // are processed.
  std::vector<plan::Row> take(std::size_t i);

 private:
  std::vector<std::string> fields_;
  std::vector<plan::FieldSlot> slots_;
  plan::NameMap<std::size_t> index_;
  std::vector<std::vector<plan::Row>> parts_;
  std::string key_;
};

}  // namespace velmora::nodes::window
