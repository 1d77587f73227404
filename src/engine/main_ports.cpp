#include "engine/main_ports.h"

namespace velmora::engine {
namespace {

// A record of the config is either an object of named members or an array of the member
// values in their declared order; `position` is where the member stands in the array form.
const json::Json* record_member(const json::Json& record, const char* key, std::size_t position) {
  if (record.is_object()) {
    auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
  }
  if (record.is_array() && position < record.size()) return &record[position];
  return nullptr;
}

// The ids of the entries of the list member, each entry in either form, the id being the
// entry's first member.
std::vector<std::string> list_ids(const json::Json& config, const char* list_key, std::size_t list_position,
                                  const char* id_key) {
  std::vector<std::string> ids;
  const json::Json* list = record_member(config, list_key, list_position);
  if (list == nullptr || !list->is_array()) return ids;
  for (const auto& entry : *list) {
    const json::Json* id = record_member(entry, id_key, 0);
    if (id != nullptr && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

}  // namespace

std::vector<std::string> list_output_ids(const json::Json& config) {
  return list_ids(config, "outputs", 2, "output_id");
}

std::vector<std::string> list_lookup_input_ids(const json::Json& config) {
  return list_ids(config, "lookups", 1, "input_id");
}

}  // namespace velmora::engine
