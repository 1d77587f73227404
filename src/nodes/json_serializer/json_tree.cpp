/*
 * Builds the document's values by walking the tree of node descriptions: objects recurse into
 * their children, arrays repeat their children for rows or groups, and the rest yield single
 * values. Two maps go down with the walk: the rows each handle offers and the current row of
 * handles being repeated. Arrays pass changed copies to their children, so a change is gone once
 * the array is done. The shared context carries the plan, the variables, a cache of key fields and
 * the count of failed conversions.
 */
#include "nodes/json_serializer/json_tree.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/numbers.h"
#include "base/text.h"
#include "expr/evaluator.h"
#include "plan/field_typing.h"
#include "plan/value.h"

namespace velmora::nodes::json_serializer {
namespace {

// The six bytes that group rows whose field is missing or Null.
const std::string kNullGroupKey("\0null\0", 6);

// Lists the fields that the nodes take from one handle, in order of first appearance and without
// repeats. Fields read only inside an expression are not seen, so they do not affect which rows
// count as duplicates.
void collect_fields_into(const std::vector<TreeNode>& nodes, const std::string& handle, std::vector<std::string>& out) {
  auto take = [&out](const std::string& name) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  };
  for (const TreeNode& n : nodes) {
    if (n.source_handle && *n.source_handle == handle && n.source_field) take(*n.source_field);
    if (n.sources) {
      for (const SourceRef& s : *n.sources) {
        if (s.handle == handle) take(s.field);
      }
    }
    collect_fields_into(n.children, handle, out);
  }
}

// Counts only `source_handle` at every depth. Handles named in `sources` or `iter_handle` add
// nothing.
void count_handles_into(const std::vector<TreeNode>& nodes, std::map<std::string, std::size_t>& out) {
  for (const TreeNode& n : nodes) {
    if (n.source_handle) ++out[*n.source_handle];
    count_handles_into(n.children, out);
  }
}

// The current row of the handle, else its first row, else none.
const plan::Row* row_for_handle(const std::string& handle, const HandleRows& rows, const CurrentRows& current) {
  // The current row wins, so inside an array a value follows the row being repeated. Outside one
  // it falls back to the first row.
  if (auto it = current.find(handle); it != current.end()) return it->second;
  if (auto it = rows.find(handle); it != rows.end() && it->second && !it->second->empty()) return it->second->front();
  return nullptr;
}

bool condition_holds(const plan::Value& v) {
  switch (v.kind()) {
    case plan::ValueKind::Null:
      return false;
    case plan::ValueKind::Bool:
      return v.as_bool();
    case plan::ValueKind::Int:
      return v.as_int() != 0;
    case plan::ValueKind::Float:
      return v.as_float() != 0.0;  // NaN holds
    case plan::ValueKind::Decimal:
      return !v.as_decimal().is_zero();
    case plan::ValueKind::String: {
      // The comparison is exact: "FALSE" and a single space both hold.
      const std::string& s = v.as_string();
      return !(s.empty() || s == "0" || s == "false");
    }
    default:
      return true;
  }
}

// The value converted to the node's type; nullopt when the conversion fails.
std::optional<json::Json> convert_to_type(const json::Json& v, const std::string& type) {
  // The caller passes only booleans, numbers and strings. The branches below rely on this when
  // they take what is left as a string.
  if (type == "string") {
    if (v.is_boolean()) return json::Json(v.get<bool>() ? "true" : "false");
    if (v.is_number()) return json::Json(json::to_compact(v));
    return v;
  }
  if (type == "number") {
    if (v.is_boolean()) return json::Json(v.get<bool>() ? 1 : 0);
    if (v.is_number()) return v;
    const std::string_view t = text::trim(v.get_ref<const std::string&>());
    // Whole numbers are tried first so that " 7 " becomes the integer 7 and not a float. Text that
    // is no finite number fails, as JSON could not hold the result.
    if (auto i = numbers::parse_i64(t)) return json::Json(*i);
    if (auto f = numbers::parse_float(t); f && std::isfinite(f->value)) return json::Json(f->value);
    return std::nullopt;
  }
  if (type == "boolean") {
    if (v.is_boolean()) return v;
    if (v.is_number()) return json::Json(v.get<double>() != 0.0);
    const std::string t = text::to_lower(text::trim(v.get_ref<const std::string&>()));
    if (t == "0" || t == "f" || t == "n" || t == "no" || t == "false") return json::Json(false);
    if (t == "1" || t == "t" || t == "y" || t == "si" || t == "yes" || t == "sì" || t == "true") return json::Json(true);
    return std::nullopt;
  }
  return v;
}

json::Json build_tree_object(const std::vector<TreeNode>& children, const HandleRows& rows, const CurrentRows& current,
                             TreeContext& ctx) {
  json::Json obj = json::Json::object();
  for (const TreeNode& child : children) {
    // A child without a value leaves its key out. If two children share a key, the later value
    // replaces the earlier one.
    if (auto v = build_json_tree(child, rows, current, ctx, false)) obj[child.key] = std::move(*v);
  }
  return obj;
}

// Collects the fields from the whole tree and not from the array at hand, so a handle has the same
// duplicate key wherever it is used, and keeps them for the next call. If the tree names none, the
// row selection falls back to the mapping's own fields.
const std::vector<std::string>& tree_key_fields(TreeContext& ctx, const std::string& handle) {
  auto it = ctx.key_fields.find(handle);
  if (it == ctx.key_fields.end()) {
    it = ctx.key_fields.emplace(handle, collect_json_handle_fields(ctx.plan->tree, handle)).first;
  }
  return it->second;
}

std::optional<std::string> array_handle(const TreeNode& node, bool top_level) {
  // A top-level array with no children, iteration handle or grouping simply lists the rows of its
  // own handle.
  const bool plain_top = top_level && node.source_handle && node.children.empty() &&
                         (!node.iter_handle || node.iter_handle->empty()) && (!node.group_by || node.group_by->empty());
  if (plain_top) return node.source_handle;
  if (node.iter_handle) return node.iter_handle;
  if (node.source_handle) return node.source_handle;
  // Most named among the descendants; equal counts go to the first name in byte order.
  std::optional<std::string> best;
  std::size_t best_count = 0;
  for (const auto& [handle, count] : collect_tree_handles(node.children)) {
    // With counts a:1, b:2, c:2, b replaces a, and c does not exceed 2, so b is chosen.
    if (count > best_count) {
      best = handle;
      best_count = count;
    }
  }
  return best;
}

json::Json build_tree_array(const TreeNode& node, const HandleRows& rows, const CurrentRows& current, TreeContext& ctx,
                            bool top_level) {
  json::Json arr = json::Json::array();
  const std::optional<std::string> handle = array_handle(node, top_level);
  // With no handle to repeat over, the children are built once and give a single element. Without
  // children the array stays empty.
  if (!handle) {
    if (!node.children.empty()) arr.push_back(build_tree_object(node.children, rows, current, ctx));
    return arr;
  }
  // Duplicates are dropped before grouping, so a group holds only the rows that were kept.
  const RowRefs selected = select_handle_rows(*handle, rows, ctx.plan->mappings, tree_key_fields(ctx, *handle));
  if (node.children.empty()) {
    auto m = ctx.plan->mappings.find(*handle);
    const bool mapped = m != ctx.plan->mappings.end() && !m->second.fields.empty();
    for (const plan::Row* row : selected) {
      arr.push_back(mapped ? flow_row_to_json(*row, m->second.fields, ctx.plan->null_default) : plan::row_to_json(*row));
    }
    return arr;
  }
  if (!node.group_by || node.group_by->empty()) {
    // Starts from a copy so that the current rows of outer arrays stay visible to the children.
    // Only this array's handle changes from row to row.
    CurrentRows at = current;
    for (const plan::Row* row : selected) {
      at.insert_or_assign(*handle, row);
      arr.push_back(build_tree_object(node.children, rows, at, ctx));
    }
    return arr;
  }
  // Groups in the order their keys first appear; rows keep their order within a group.
  std::vector<std::pair<std::string, RowRefs>> groups;
  plan::NameMap<std::size_t> group_of;
  for (const plan::Row* row : selected) {
    const plan::Value* v = plan::get_row_field(*row, *node.group_by);
    // The zero bytes in the special key keep missing values apart from rows whose field holds the
    // text "null" or is empty.
    std::string key = v && !v->is_null() ? plan::value_to_text(*v) : kNullGroupKey;
    // The next free position is offered as the index and is used only if the key is new. Keys x,
    // y, x give x the first and third rows and y the second.
    auto [it, added] = group_of.try_emplace(key, groups.size());
    if (added) groups.emplace_back(std::move(key), RowRefs{});
    groups[it->second].second.push_back(row);
  }
  for (auto& [key, group] : groups) {
    // The children see only this group's rows under the handle, so a nested array over the same
    // handle lists the group and not the whole input. Copying the map copies shared pointers, not
    // the row lists.
    HandleRows narrowed = rows;
    CurrentRows at = current;
    // Has to come before the next line, which moves the list away. A group is created together
    // with its first row, so front() is valid.
    at.insert_or_assign(*handle, group.front());
    narrowed.insert_or_assign(*handle, std::make_shared<const RowRefs>(std::move(group)));
    arr.push_back(build_tree_object(node.children, narrowed, at, ctx));
  }
  return arr;
}

std::optional<json::Json> build_tree_value(const TreeNode& node, const HandleRows& rows, const CurrentRows& current,
                                           TreeContext& ctx) {
  expr::EvalContext eval(ctx.variables);
  // Inputs are gathered only when there is something to evaluate, which spares plain values the
  // work.
  if (node.expr || node.condition) {
    for (const auto& [handle, list] : rows) {
      if (const plan::Row* r = row_for_handle(handle, rows, current)) eval.add_input(handle, *r);
    }
    // The node's own row is offered under a second name, so an expression can reach it without
    // naming a handle. It comes from the source handle, else from the first of `sources`.
    const plan::Row* own = nullptr;
    if (node.source_handle) {
      own = row_for_handle(*node.source_handle, rows, current);
    } else if (node.sources && !node.sources->empty()) {
      own = row_for_handle(node.sources->front().handle, rows, current);
    }
    if (own) eval.add_input(expr::kRowInput, *own);
  }
  // A condition that fails removes the key whatever the null policy says, and the value is then
  // not evaluated.
  if (node.condition && !condition_holds(expr::eval_expr_node(*node.condition, eval))) return std::nullopt;

  // Starts as null and stays so if the row or the field is missing, which leaves the outcome to
  // the null policy below.
  json::Json value;
  if (node.expr) {
    value = plan::value_to_json(expr::eval_expr_node(*node.expr, eval));
  } else if (node.source_handle && node.source_field) {
    if (const plan::Row* r = row_for_handle(*node.source_handle, rows, current)) {
      if (const plan::Value* v = plan::get_row_field(*r, *node.source_field)) value = plan::value_to_json(*v);
    }
  }
  if (ctx.plan->apply_types && (value.is_boolean() || value.is_number() || value.is_string())) {
    if (auto converted = convert_to_type(value, node.type)) {
      value = std::move(*converted);
    } else {
      // The value is kept unconverted and the failure is counted by key. Nodes that share a key
      // share one count, with the type of the first that failed.
      auto [it, added] = ctx.conversions.try_emplace(node.key);
      if (added) it->second.type = node.type;
      ++it->second.count;
    }
  }
  if (value.is_null()) {
    if (ctx.plan->null_default == "omit") return std::nullopt;
    if (ctx.plan->null_default == "empty") return json::Json("");
  }
  return value;
}

}  // namespace

std::vector<std::string> collect_json_handle_fields(const std::vector<TreeNode>& nodes, const std::string& handle) {
  std::vector<std::string> out;
  collect_fields_into(nodes, handle, out);
  return out;
}

std::map<std::string, std::size_t> collect_tree_handles(const std::vector<TreeNode>& nodes) {
  std::map<std::string, std::size_t> out;
  count_handles_into(nodes, out);
  return out;
}

// Conditions and expressions are evaluated only on the last path, for value nodes. `top_level`
// matters only to arrays, where it affects the choice of handle.
std::optional<json::Json> build_json_tree(const TreeNode& node, const HandleRows& rows, const CurrentRows& current,
                                          TreeContext& ctx, bool top_level) {
  if (node.type == "object") return build_tree_object(node.children, rows, current, ctx);
  if (node.type == "array") return build_tree_array(node, rows, current, ctx, top_level);
  return build_tree_value(node, rows, current, ctx);
}

}  // namespace velmora::nodes::json_serializer
