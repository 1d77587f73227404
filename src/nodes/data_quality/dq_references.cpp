/*
 * Keeps the loaded datasets by name and finds rows in them by the text of a field. The datasets
 * have to be added before the searches, which take an unknown name as no match. Searching by a
 * field can add an index to the shared store, so one store must not be searched from several
 * threads at once.
 */
#include "nodes/data_quality/dq_references.h"

#include <utility>

namespace velmora::nodes::data_quality {

// The view points into the value or into scratch, so it ends when either of them changes.
std::string_view dq_value_text(const plan::Value& v, std::string& scratch) {
  if (const std::string* text = v.text_payload()) return *text;
  scratch.clear();
  plan::append_value_text(v, scratch);
  return scratch;
}

// The first dataset under a name stays; a later one with the same name is ignored.
void DqReferences::add(std::string name, engine::DatasetHandle dataset) {
  sets_.try_emplace(std::move(name), Loaded{std::move(dataset), {}});
}

const engine::Dataset* DqReferences::dataset(std::string_view name) const {
  auto it = sets_.find(name);
  return it == sets_.end() ? nullptr : it->second.dataset.get();
}

const plan::Row* DqReferences::first_row_with(std::string_view name, std::string_view field, std::string_view text) {
  auto it = sets_.find(name);
  if (it == sets_.end()) return nullptr;
  Loaded& loaded = it->second;
  auto index = loaded.by_field.find(field);
  if (index == loaded.by_field.end()) {
    plan::NameMap<std::size_t> texts;
    std::string scratch;
    const auto& rows = loaded.dataset->rows;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto at = rows[i].schema->find(field);
      if (!at) continue;  // a row without the field never matches
      // try_emplace keeps the earliest position: texts a, b, a give a at 0 and b at 1.
      texts.try_emplace(std::string(dq_value_text(rows[i].values[*at], scratch)), i);
    }
    index = loaded.by_field.emplace(std::string(field), std::move(texts)).first;
  }
  auto found = index->second.find(text);
  return found == index->second.end() ? nullptr : &loaded.dataset->rows[found->second];
}

const plan::Row* DqReferences::first_row_by_key(const engine::Dataset& dataset, std::string_view key) {
  if (!dataset.key_index) return nullptr;
  auto it = dataset.key_index->find(key);
  if (it == dataset.key_index->end()) return nullptr;
  // Positions past the end of the rows are skipped in favour of the next one in range.
  for (std::size_t position : it->second) {
    if (position < dataset.rows.size()) return &dataset.rows[position];
  }
  return nullptr;
}

}  // namespace velmora::nodes::data_quality
