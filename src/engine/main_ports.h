#pragma once
// How a node body picks its main input and main output from its port maps, and the port lists
// of a tmap config.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace velmora::engine {

// Removes and returns the port "input", else any one port (which one is unspecified), else none.
template <class Map>
std::optional<typename Map::mapped_type> take_main_input(Map& inputs) {
  auto it = inputs.find(std::string_view("input"));
  if (it == inputs.end()) it = inputs.begin();
  if (it == inputs.end()) return std::nullopt;
  std::optional<typename Map::mapped_type> port(std::move(it->second));
  inputs.erase(it);
  return port;
}

// Removes and returns the port "output", else a port named neither "catch" nor "reject", else
// whichever of those two comes first, else none.
template <class Map>
std::optional<typename Map::mapped_type> take_main_output(Map& outputs) {
  auto it = outputs.find(std::string_view("output"));
  if (it == outputs.end()) {
    it = outputs.begin();
    for (auto i = outputs.begin(); i != outputs.end(); ++i) {
      if (i->first != "catch" && i->first != "reject") {
        it = i;
        break;
      }
    }
  }
  if (it == outputs.end()) return std::nullopt;
  std::optional<typename Map::mapped_type> port(std::move(it->second));
  outputs.erase(it);
  return port;
}

// For bodies that also take "reject" by name: the port "reject" and the data output ("output",
// else a port named neither "catch" nor "reject"), each removed from the map when present.
// Unlike take_main_output, "catch" never stands in for the data output.
template <class Map>
std::pair<std::optional<typename Map::mapped_type>, std::optional<typename Map::mapped_type>> take_output_and_reject(
    Map& outputs) {
  std::optional<typename Map::mapped_type> reject;
  if (auto it = outputs.find(std::string_view("reject")); it != outputs.end()) {
    reject.emplace(std::move(it->second));
    outputs.erase(it);
  }
  std::optional<typename Map::mapped_type> main;
  for (auto it = outputs.begin(); it != outputs.end(); ++it) {
    if (it->first != "catch") {
      main = take_main_output(outputs);
      break;
    }
  }
  return {std::move(main), std::move(reject)};
}

// The "output_id" texts of the entries of the config's "outputs" array, in order. The config
// and each entry may be an object or the array of its member values (the array form of the
// tmap plan, where "outputs" is the third member and the id the first of an entry); entries of
// another kind, or whose id is not a JSON string, are skipped.
std::vector<std::string> list_output_ids(const json::Json& config);
// The same for "input_id" of the entries of "lookups" (the second member in the array form).
std::vector<std::string> list_lookup_input_ids(const json::Json& config);

}  // namespace velmora::engine
