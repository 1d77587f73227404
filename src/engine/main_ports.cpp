#include "engine/main_ports.h"

namespace velmora::engine {
namespace {

std::vector<std::string> list_ids(const json::Json& config, const char* array_key, const char* id_key) {
  std::vector<std::string> ids;
  if (!config.is_object()) return ids;
  auto array = config.find(array_key);
  if (array == config.end() || !array->is_array()) return ids;
  for (const auto& entry : *array) {
    if (!entry.is_object()) continue;
    auto id = entry.find(id_key);
    if (id != entry.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

}  // namespace

std::vector<std::string> list_output_ids(const json::Json& config) { return list_ids(config, "outputs", "output_id"); }

std::vector<std::string> list_lookup_input_ids(const json::Json& config) {
  return list_ids(config, "lookups", "input_id");
}

}  // namespace velmora::engine
