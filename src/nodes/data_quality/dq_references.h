#pragma once
// The lane datasets a data-quality node reads: loaded once per run, then searched per row.
// A search by a field other than the published key would be a scan of every dataset row per
// checked row, so each (dataset, field) pair gets a hash index of its texts on first use,
// pointing at the first row with that text: the same answer as the scan in dataset order.
#include <cstddef>
#include <string>
#include <string_view>

#include "engine/dataset_registry.h"
#include "plan/name_map.h"
#include "plan/row.h"
#include "plan/value.h"

namespace velmora::nodes::data_quality {

// The text a check compares: value_to_text, without a copy for the kinds that hold text.
std::string_view dq_value_text(const plan::Value& v, std::string& scratch);

class DqReferences {
 public:
  void add(std::string name, engine::DatasetHandle dataset);
  bool contains(std::string_view name) const { return sets_.find(name) != sets_.end(); }
  std::size_t size() const { return sets_.size(); }

  // The dataset of that name, or null.
  const engine::Dataset* dataset(std::string_view name) const;
  // The first row of the dataset (in dataset order) whose field has exactly this text; null
  // when none, or when the dataset is not loaded.
  const plan::Row* first_row_with(std::string_view name, std::string_view field, std::string_view text);
  // The first row that the dataset's key index gives for the key; null without a key index.
  static const plan::Row* first_row_by_key(const engine::Dataset& dataset, std::string_view key);

 private:
  struct Loaded {
    engine::DatasetHandle dataset;
    // Field name to (text to the position of the first row with that text).
    plan::NameMap<plan::NameMap<std::size_t>> by_field;
  };
  plan::NameMap<Loaded> sets_;
};

}  // namespace velmora::nodes::data_quality
