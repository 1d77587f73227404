#include "nodes/join/join_settings.h"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "expr/expr_node_reader.h"

namespace velmora::nodes::join {

namespace {

using json::Json;

// One element: {left, right} (strings, a missing one empty, others ignored) or an array of at
// most two strings. `repeated` tells whether a member of this element was given twice.
template <class Repeated>
std::optional<CompositeKey> join_read_composite_key(const Json& element, Repeated repeated) {
  CompositeKey key;
  if (element.is_object()) {
    for (std::string_view side : {std::string_view("left"), std::string_view("right")}) {
      if (repeated(side)) return std::nullopt;
      auto it = element.find(side);
      if (it == element.end()) continue;
      if (!it->is_string()) return std::nullopt;
      (side == "left" ? key.left : key.right) = it->get<std::string>();
    }
    return key;
  }
  if (!element.is_array() || element.size() > 2) return std::nullopt;
  for (std::size_t i = 0; i < element.size(); ++i) {
    if (!element[i].is_string()) return std::nullopt;
    (i == 0 ? key.left : key.right) = element[i].get<std::string>();
  }
  return key;
}

// The whole list, or none when any part of it cannot be read.
template <class Repeated>
std::optional<std::vector<CompositeKey>> join_read_composite_list(const Json& list, Repeated repeated) {
  if (!list.is_array()) return std::nullopt;
  std::vector<CompositeKey> keys;
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto key = join_read_composite_key(list[i], [&](std::string_view member) { return repeated(i, member); });
    if (!key) return std::nullopt;
    keys.push_back(std::move(*key));
  }
  return keys;
}

// The list, and whether a value that was given could not be read.
std::pair<std::vector<CompositeKey>, bool> join_read_composite_keys(const plan::NodeSpec& spec) {
  const Json* prop = plan::get_prop(spec, "compositeKeys");
  if (!prop || prop->is_null()) return {{}, false};
  std::optional<std::vector<CompositeKey>> keys;
  if (prop->is_string()) {
    const std::string& text = prop->get_ref<const std::string&>();
    if (text::is_blank(text)) return {{}, false};
    std::vector<std::string> repeated_members;
    auto doc = json::parse(text, &repeated_members);
    if (doc && repeated_members.empty()) {
      keys = join_read_composite_list(*doc, [](std::size_t, std::string_view) { return false; });
    }
  } else {
    keys = join_read_composite_list(*prop, [&](std::size_t i, std::string_view member) {
      return spec.member_repeated(fmt::format("/props/compositeKeys/{}/{}", i, member));
    });
  }
  if (!keys) return {{}, true};
  return {std::move(*keys), false};
}

}  // namespace

Result<JoinSettings> read_join_settings(const plan::NodeSpec& spec) {
  JoinSettings s;
  std::tie(s.composite_keys, s.composite_keys_unreadable) = join_read_composite_keys(spec);
  if (const Json* condition = plan::get_prop(spec, "condition"); condition && !condition->is_null()) {
    auto node = expr::parse_expr_node(*condition);
    if (!node) return make_error(fmt::format("invalid custom condition: {}", node.error()));
    s.condition = std::move(*node);
  }
  s.join_type = plan::read_prop_text(spec, "join_type", "inner");
  s.left_key = plan::read_prop_text(spec, "leftKey", "");
  s.right_key = plan::read_prop_text(spec, "rightKey", "");
  s.case_sensitive = plan::read_prop_bool(spec, "caseSensitive", true);
  s.right_prefix = plan::read_prop_text(spec, "rightPrefix", "r_");
  s.duplicates = plan::read_prop_text(spec, "duplicates", "all");
  s.null_keys = plan::read_prop_text(spec, "nullKeys", "exclude");
  s.right_source = plan::read_prop_text(spec, "rightSource", "stream");
  s.materialize_name = plan::read_prop_text(spec, "materializeName", "");
  return s;
}

Result<void> check_join_settings(const JoinSettings& s) {
  if (s.right_source == "materialize") {
    if (s.materialize_name.empty()) {
      return make_error("right source 'Materialize' without a dataset name. Select it in the panel.");
    }
  } else if (s.right_source == "inline") {
    return make_error(
        "the 'inline query' right source is not supported. Put a DB Source on the right input (or in a Materialize).");
  } else if (s.right_source != "stream") {
    return make_error(fmt::format("unknown right source '{}'", s.right_source));
  }
  if (s.join_type == "custom") {
    if (!s.condition) {
      return make_error("the custom join has no condition. Write it in the panel (e.g. left.price >= right.min_price).");
    }
  } else if (s.join_type != "left" && s.join_type != "right" && s.join_type != "full" && s.join_type != "inner" &&
             s.join_type != "semi" && s.join_type != "anti" && s.join_type != "cross") {
    return make_error(fmt::format("unknown join type '{}'", s.join_type));
  }
  return {};
}

}  // namespace velmora::nodes::join
