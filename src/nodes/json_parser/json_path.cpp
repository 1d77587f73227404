/*
 * Turns a dotted path into a list of key and index steps, then follows them through a parsed
 * document, giving back a pointer into that document or nullptr. A field locator makes two such
 * paths from one field: the part below its flow, tried on the item first, and the full path, tried
 * on the whole document. Parsing is done in the constructors and walking is const, so one object
 * can serve many documents.
 */
#include "nodes/json_parser/json_path.h"

#include "base/numbers.h"

namespace velmora::nodes::json_parser {

namespace {

bool path_ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool path_starts_with(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }

}  // namespace

JsonPath::JsonPath(std::string_view text) {
  if (text.empty() || text == "$" || text == "." || text == "$.") return;
  if (!text.empty() && text.front() == '$') text.remove_prefix(1);
  if (!text.empty() && text.front() == '.') text.remove_prefix(1);
  if (text.size() >= 3 && path_ends_with(text, "[*]")) {
    text.remove_suffix(3);
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  }
  while (!text.empty()) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    if (part.empty()) continue;
    Step step;
    const std::size_t open = part.find('[');
    if (open != std::string_view::npos && part.back() == ']') {
      const std::string_view key = part.substr(0, open);
      if (!key.empty()) step.key = std::string(key);
      // For "orders[0]" the key is "orders" and the index text is "0". For "[0]" the key stays
      // unset, so the index applies to the value already reached. Index text that does not parse
      // marks the step impossible, and the constructor still succeeds.
      step.index = numbers::parse_u64(part.substr(open + 1, part.size() - open - 2));
      step.impossible = !step.index;
    } else {
      step.key = std::string(part);
    }
    steps_.push_back(std::move(step));
  }
}

const json::Json* JsonPath::walk(const json::Json& value) const {
  const json::Json* at = &value;
  for (const Step& step : steps_) {
    if (step.impossible) return nullptr;
    if (step.key) {
      if (!at->is_object()) return nullptr;
      auto it = at->find(*step.key);
      if (it == at->end()) return nullptr;
      at = &*it;
    }
    if (step.index) {
      if (!at->is_array() || *step.index >= at->size()) return nullptr;
      at = &(*at)[static_cast<std::size_t>(*step.index)];
    }
  }
  return at;
}

const json::Json* walk_json_path(const json::Json& value, std::string_view path) { return JsonPath(path).walk(value); }

FieldLocator::FieldLocator(std::string_view flow_path, std::string_view field_path) : absolute_(field_path) {
  if (field_path == "$") {
    item_itself_ = true;
    return;
  }
  // With the flow "$.orders[*]" the base is "$.orders", so "$.orders[*].id" and "$.orders.id" both
  // become "$.id" on the item. The "." added in the tests below keeps "$.orders2.id" from
  // matching.
  std::string_view base = flow_path;
  while (path_ends_with(base, "[*]")) base.remove_suffix(3);
  while (!base.empty() && base.back() == '.') base.remove_suffix(1);
  const std::string every = std::string(base) + "[*]";
  if (path_starts_with(field_path, every + ".")) {
    relative_ = JsonPath("$." + std::string(field_path.substr(every.size() + 1)));
  } else if (path_starts_with(field_path, std::string(base) + ".")) {
    relative_ = JsonPath("$." + std::string(field_path.substr(base.size() + 1)));
  } else if (field_path == base || field_path == every) {
    item_itself_ = true;
  } else {
    relative_ = JsonPath(field_path);
  }
}

const json::Json* FieldLocator::find(const json::Json& item, const json::Json& document) const {
  if (item_itself_) return item.is_null() ? nullptr : &item;
  if (const json::Json* v = relative_.walk(item); v && !v->is_null()) return v;
  // A null on the item does not end the search, the document is still tried. A field with "[*]"
  // before its last part finds nothing here, because that step is impossible.
  if (const json::Json* v = absolute_.walk(document); v && !v->is_null()) return v;
  return nullptr;
}

}  // namespace velmora::nodes::json_parser
