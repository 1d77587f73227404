/*
 * Merges the four function families into one hash table and dispatches a call by its lower-case
 * name.
 */
#include "expr/extended_functions.h"

#include <unordered_map>

#include "expr/functions_readers.h"

namespace velmora::expr {

namespace {

using Table = std::unordered_map<std::string_view, ExtendedFunction>;

Table build_table() {
  Table table;
  for (auto family : {datetime_functions(), text_functions(), number_functions(), list_json_functions()}) {
    // emplace keeps the first entry if a name repeats. Keys are views, so the name text must
    // outlive the table.
    for (const ExtendedEntry& entry : family) table.emplace(entry.name, entry.fn);
  }
  return table;
}

}  // namespace

std::optional<plan::Value> call_extended_function(std::string_view lower_name, CallArgs args) {
  // Built once, on the first call, and shared by later ones.
  static const Table table = build_table();
  auto it = table.find(lower_name);
  if (it == table.end()) return std::nullopt;
  return it->second(args);
}

std::optional<plan::Value> call_extended_function(std::string_view lower_name, std::vector<plan::Value>& args) {
  OwnedCallArgs owned(args);
  return call_extended_function(lower_name, owned.args());
}

}  // namespace velmora::expr
