// List and JSON functions of the extended library. Lists are Json arrays; their elements and
// fetched members are handed out as values through value_from_json.
#include <charconv>

#include "expr/functions_readers.h"
#include "expr/operators.h"
#include "base/json.h"

namespace velmora::expr {

namespace {

using json::Json;
using plan::Value;

// Borrows the document inside the argument, so the pointer is good as long as the arguments are.
// Text that happens to contain JSON is not parsed and gives nullptr.
const Json* json_arg(Args a, std::size_t index) {
  const Value& v = arg(a, index);
  return v.kind() == plan::ValueKind::Json ? &v.as_json() : nullptr;
}

const Json* list_arg(Args a, std::size_t index) {
  const Json* doc = json_arg(a, index);
  return doc != nullptr && doc->is_array() ? doc : nullptr;
}

const Json* object_arg(Args a, std::size_t index) {
  const Json* doc = json_arg(a, index);
  return doc != nullptr && doc->is_object() ? doc : nullptr;
}

// A missing member and a member that is null both come out as Null.
Value fn_get(Args a) {
  const Json* doc = object_arg(a, 0);
  if (a.size() < 2 || doc == nullptr) return Value::null();
  TextArg key(a, 1);
  auto it = doc->find(key.view());
  return it == doc->end() ? Value::null() : plan::value_from_json(*it);
}

// A path segment that selects an array element: digits with an optional leading "+".
std::optional<std::size_t> index_segment(std::string_view segment) {
  // std::from_chars does not accept a plus sign, so it is removed first. "+2" gives 2, while "+"
  // alone leaves nothing and is treated as a member name.
  if (!segment.empty() && segment.front() == '+') segment.remove_prefix(1);
  // "-1" and "1a" fail this test and are therefore looked up as member names.
  if (segment.empty() || segment.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::size_t index = 0;
  auto [ptr, ec] = std::from_chars(segment.data(), segment.data() + segment.size(), index);
  // An index too large to represent lies past the end of every array.
  if (ec != std::errc()) return SIZE_MAX;
  return index;
}

// Walks down one segment at a time by moving a pointer, and copies nothing until the end. For
// "items.0.name" it takes member items, element 0, then member name. A step that does not fit the
// current node gives Null.
Value fn_get_path(Args a) {
  const Json* node = json_arg(a, 0);
  if (a.size() < 2 || node == nullptr) return Value::null();
  TextArg path_arg(a, 1);
  std::string_view path = path_arg;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t dot = path.find('.', pos);
    if (dot == std::string_view::npos) dot = path.size();
    std::string_view segment = path.substr(pos, dot - pos);
    // At the last segment dot is path.size(), so pos becomes size + 1 and the loop ends.
    pos = dot + 1;
    // Empty segments are ignored: "a..b" equals "a.b", and an empty path returns the whole
    // document.
    if (segment.empty()) continue;
    if (auto index = index_segment(segment)) {
      // The form of the segment decides, not the node: a segment of digits selects from arrays,
      // and on an object it gives Null even if a member has that name.
      if (!node->is_array() || *index >= node->size()) return Value::null();
      node = &(*node)[*index];
    } else {
      if (!node->is_object()) return Value::null();
      auto it = node->find(segment);
      if (it == node->end()) return Value::null();
      node = &*it;
    }
  }
  return plan::value_from_json(*node);
}

// Keys come in the object's own order, the same order in which fn_values lists the values.
Value fn_keys(Args a) {
  const Json* obj = object_arg(a, 0);
  if (obj == nullptr) return Value::null();
  Json keys = Json::array();
  for (auto it = obj->begin(); it != obj->end(); ++it) keys.push_back(it.key());
  return Value::json(std::move(keys));
}

Value fn_values(Args a) {
  const Json* obj = object_arg(a, 0);
  if (obj == nullptr) return Value::null();
  Json values = Json::array();
  for (const Json& member : *obj) values.push_back(member);
  return Value::json(std::move(values));
}

// Shallow merge in which the right side wins: a member present in both is replaced whole, without
// merging nested objects.
Value fn_merge(Args a) {
  const Json* left = object_arg(a, 0);
  const Json* right = object_arg(a, 1);
  if (left == nullptr || right == nullptr) return Value::null();
  const plan::ValueWeight left_weight = plan::value_weight(a[0]);
  const plan::ValueWeight right_weight = plan::value_weight(a[1]);
  // Checked before the copy, so an oversized result is refused without being built.
  if (!result_fits(left_weight.bytes, 1, right_weight.bytes)) return Value::null();
  Json merged = *left;
  // ordered_json keeps the position of a member that is set again.
  for (auto it = right->begin(); it != right->end(); ++it) merged[it.key()] = it.value();
  // Without a member set again the map holds both maps' members; otherwise it is weighed when
  // its weight is asked for.
  if (merged.size() < left->size() + right->size()) return Value::json(std::move(merged));
  // Each weight includes one kWeightPerValue for its outer object, and the merged map has a single
  // outer object, so one is subtracted. With {a, b} and {b} the merged size 2 is below 2 + 1, so
  // the sum would count b twice and this line is not reached.
  return Value::json(std::move(merged), {left_weight.bytes + right_weight.bytes - plan::kWeightPerValue,
                                         std::max(left_weight.depth, right_weight.depth)});
}

Value fn_list(Args a) {
  // Weighed before anything is copied: a list of lists is refused without being built.
  plan::ValueWeight weight{plan::kWeightPerValue, 1};
  // The starting weight is that of an empty list; each argument adds its own, and Null is returned
  // as soon as one no longer fits.
  for (const Value& v : a) {
    if (!add_element_weight(weight, plan::value_weight(v))) return Value::null();
  }
  Json list = Json::array();
  list.get_ref<Json::array_t&>().reserve(a.size());
  for (const Value& v : a) list.push_back(plan::value_to_json(v));
  return Value::json(std::move(list), weight);
}

Value fn_first(Args a) {
  const Json* list = list_arg(a, 0);
  if (list == nullptr || list->empty()) return Value::null();
  return plan::value_from_json(list->front());
}

Value fn_last(Args a) {
  const Json* list = list_arg(a, 0);
  if (list == nullptr || list->empty()) return Value::null();
  return plan::value_from_json(list->back());
}

// Null elements are not counted: [1, null, 2] gives 2.
Value fn_count(Args a) {
  const Json* list = list_arg(a, 0);
  if (list == nullptr) return Value::null();
  std::int64_t n = 0;
  for (const Json& element : *list) n += element.is_null() ? 0 : 1;
  return Value::integer(n);
}

// Converts the whole list up front because sum_values takes values, not Json.
std::vector<Value> element_values(const Json& list) {
  std::vector<Value> values;
  values.reserve(list.size());
  for (const Json& element : list) values.push_back(plan::value_from_json(element));
  return values;
}

Value fn_sum(Args a) {
  const Json* list = list_arg(a, 0);
  if (list == nullptr) return Value::null();
  return sum_values(element_values(*list));
}

// Stops at the first element that is not truthy. An empty list gives true, whereas fn_any gives
// false for it.
Value fn_all(Args a) {
  const Json* list = list_arg(a, 0);
  if (list == nullptr) return Value::null();
  for (const Json& element : *list) {
    if (!value_is_truthy(plan::value_from_json(element))) return Value::boolean(false);
  }
  return Value::boolean(true);
}

Value fn_any(Args a) {
  const Json* list = list_arg(a, 0);
  if (list == nullptr) return Value::null();
  for (const Json& element : *list) {
    if (value_is_truthy(plan::value_from_json(element))) return Value::boolean(true);
  }
  return Value::boolean(false);
}

// Null elements vanish together with their separator: ["a", null, "b"] joined by "-" is "a-b".
Value fn_join(Args a) {
  const Json* list = list_arg(a, 0);
  if (list == nullptr) return Value::null();
  TextArg sep(a, 1);
  std::string out;
  bool first = true;
  for (const Json& element : *list) {
    if (element.is_null()) continue;
    if (!first) out += sep.view();
    // A flag is needed because testing out for emptiness would lose a separator after a leading
    // empty string: ["", "b"] must give "-b".
    first = false;
    if (element.is_string()) {
      out += element.get_ref<const std::string&>();
    } else {
      plan::append_value_text(plan::value_from_json(element), out, kMaxResultBytes);
    }
    // Tested after each element, so a long list stops growing once it passes the cap, and the
    // result is Null, not a shortened text.
    if (!result_fits(out.size())) return Value::null();
  }
  return Value::string(std::move(out));
}

// Null when the argument is missing or no text within the size cap is produced.
Value fn_to_json(Args a) {
  if (a.empty()) return Value::null();
  std::optional<std::string> text = json_text_within_cap(a[0]);
  return text ? Value::string(std::move(*text)) : Value::null();
}

// Looks a value up in a flat list [key, result, key, result, ...] and returns the third argument,
// or Null, when nothing matches. A null value or a second argument that is not a list also gives
// that fallback.
Value fn_decode_map(Args a) {
  Value fallback = a.size() >= 3 ? a[2] : Value::null();
  const Json* pairs = list_arg(a, 1);
  if (arg(a, 0).is_null() || pairs == nullptr) return fallback;
  // Keys are compared as text, so the number 2 finds the key "2" as well as the key 2.
  std::string wanted = plan::value_to_text(a[0]);
  // Steps over pairs, and the first match wins. With ["1", "one", "2", "two"] and 2 the match is
  // at i = 2 and the result is "two". The bound i + 1 leaves out a last key that has no partner.
  for (std::size_t i = 0; i + 1 < pairs->size(); i += 2) {
    const Json& key = (*pairs)[i];
    bool equal = key.is_string() ? key.get_ref<const std::string&>() == wanted
                                 : plan::value_to_text(plan::value_from_json(key)) == wanted;
    if (equal) return plan::value_from_json((*pairs)[i + 1]);
  }
  return fallback;
}

constexpr ExtendedEntry kListJsonFunctions[] = {
    {"get", fn_get},
    {"get_path", fn_get_path},
    {"keys", fn_keys},
    {"values", fn_values},
    {"merge", fn_merge},
    {"list", fn_list},
    {"first", fn_first},
    {"last", fn_last},
    {"count", fn_count},
    {"sum", fn_sum},
    {"all", fn_all},
    {"any", fn_any},
    {"join", fn_join},
    {"to_json", fn_to_json},
    {"decode_map", fn_decode_map},
};

}  // namespace

std::span<const ExtendedEntry> list_json_functions() { return kListJsonFunctions; }

}  // namespace velmora::expr
