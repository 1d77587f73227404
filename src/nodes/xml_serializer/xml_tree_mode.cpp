/*
 * Writes the XML body by walking the node descriptions recursively, with the rows of the input
 * handles as data. For a node, build picks CDATA, leaf or container, once or repeated over a
 * handle, and eval_xml_node_value decides between text, no value and leaving the node out. Two
 * things travel down the recursion: the handle map, which a group narrows to its own rows, and the
 * list of current rows, which a repeated element extends. Both are passed on as new copies, so a
 * sibling never sees the changes made for another branch.
 */
#include "nodes/xml_serializer/xml_tree_mode.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "expr/eval_context.h"
#include "expr/evaluator.h"
#include "expr/operators.h"
#include "formats/xml_writing.h"

namespace velmora::nodes::xml_serializer {

namespace {

// Static because callers keep the returned reference beyond this call.
const plan::Row& empty_tree_row() {
  static const plan::Row row;
  return row;
}

// The current row of the handle, else its first row, else an empty row.
const plan::Row& tree_row_for(std::string_view handle, const XmlCurrentRows* current, const XmlHandleRows& handles) {
  // Searching from the back finds the innermost repetition first when the same handle is repeated
  // inside itself.
  if (current) {
    for (auto it = current->rbegin(); it != current->rend(); ++it)
      if (it->first == handle) return *it->second;
  }
  // Outside a repetition of its handle a node reads the first row, so header fields can be taken
  // from a list of detail rows.
  auto h = handles.find(handle);
  if (h != handles.end() && h->second && !h->second->empty()) return *h->second->front();
  return empty_tree_row();
}

// Without a source handle the node gets no data row, even inside a repeated container; only a
// repeated leaf is handed the loop's row directly.
const plan::Row& tree_node_row(const XmlTreeNode& node, const XmlCurrentRows* current, const XmlHandleRows& handles) {
  return node.source_handle ? tree_row_for(*node.source_handle, current, handles) : empty_tree_row();
}

// With ns "inv" and xml_name "Item" the tag is "inv:Item".
std::string tree_node_name(const XmlTreeNode& node) {
  return node.ns.empty() ? node.xml_name : node.ns + ":" + node.xml_name;
}

// The new list stores a view of the handle and a pointer to the row, so both must outlive it;
// callers pass the key held by the handle map for that reason.
XmlCurrentRows with_current(const XmlCurrentRows* current, std::string_view handle, const plan::Row* row) {
  XmlCurrentRows out;
  if (current) out = *current;
  // The latest entry of a handle wins (tree_row_for looks from the back).
  out.emplace_back(handle, row);
  return out;
}

// The NUL between parts keeps "ab","c" apart from "a","bc". Text is trimmed, and a missing or null
// field adds nothing, so it counts as equal to empty text.
std::string dedup_key(const plan::Row& row, const std::vector<std::string>& fields) {
  std::string key;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) key.push_back('\0');
    const plan::Value* v = plan::get_row_field(row, fields[i]);
    if (v && !v->is_null()) key += text::trim(plan::value_to_text(*v));
  }
  return key;
}

// Keeps references to the mappings, the tree and the variables, so it must not outlive them;
// build_xml_tree creates one for a single call. tree_ stays the whole tree while build moves
// through parts of it.
class XmlTreeBuilder {
 public:
  XmlTreeBuilder(const std::map<std::string, XmlMapping, std::less<>>& mappings, const std::vector<XmlTreeNode>& tree,
                 bool pretty, const plan::LaneVariables& variables)
      : mappings_(mappings), tree_(tree), pretty_(pretty), variables_(variables) {}

  std::string build(const std::vector<XmlTreeNode>& nodes, const XmlHandleRows& handles, const XmlCurrentRows* current,
                    unsigned level) const {
    const std::string indent = pretty_ ? std::string(std::size_t{level} * 2, ' ') : std::string();
    std::vector<std::string> pieces;
    for (const XmlTreeNode& node : nodes) {
      // Attributes are written by attribute_text inside the start tag of their parent, and a node
      // without a name has no tag to write.
      if (node.kind == "attribute" || node.xml_name.empty()) continue;
      const std::string name = tree_node_name(node);
      // Tested before repetition and children, so a cdata node gives one element per call of
      // build. No value still gives an empty CDATA section, while a failed condition gives
      // nothing.
      if (node.kind == "cdata") {
        XmlNodeValue value = eval_xml_node_value(node, tree_node_row(node, current, handles), current, handles, variables_);
        if (std::holds_alternative<XmlNodeSkipped>(value)) continue;
        const std::string* text = std::get_if<std::string>(&value);
        pieces.push_back(indent + "<" + name + "><![CDATA[" + formats::xml_cdata_content(text ? *text : "") + "]]></" +
                         name + ">");
        continue;
      }
      // Attribute children alone leave a node a leaf, which can hold text, as in <a id="1">x</a>.
      // A group is a container even without children.
      const bool container =
          node.kind == "group" || std::any_of(node.children.begin(), node.children.end(),
                                              [](const XmlTreeNode& c) { return c.kind != "attribute"; });
      const bool iterated = node.iter_handle && !node.iter_handle->empty();
      if (!container) {
        if (!iterated) {
          if (auto piece = leaf(node, name, indent, tree_node_row(node, current, handles), current, handles))
            pieces.push_back(std::move(*piece));
          continue;
        }
        pieces.push_back(iterated_leaf(node, name, indent, current, handles));
        continue;
      }
      if (!iterated) {
        pieces.push_back(container_element(node, name, indent, handles, current, level));
        continue;
      }
      pieces.push_back(iterated_container(node, name, indent, handles, current, level));
    }
    return join(pieces);
  }

 private:
  // No newline follows the last piece, because container_element adds its own before the end tag.
  std::string join(const std::vector<std::string>& pieces) const {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i && pretty_) out.push_back('\n');
      out += pieces[i];
    }
    return out;
  }

  // An attribute without a value is left out, but empty text is written as name="". The leading
  // space of each one lets the result follow the tag name directly.
  std::string attribute_text(const XmlTreeNode& node, const XmlHandleRows& handles, const XmlCurrentRows* current) const {
    std::string out;
    for (const XmlTreeNode& child : node.children) {
      if (child.kind != "attribute") continue;
      XmlNodeValue value = eval_xml_node_value(child, tree_node_row(child, current, handles), current, handles, variables_);
      const std::string* text = std::get_if<std::string>(&value);
      if (!text) continue;
      out += " " + tree_node_name(child) + "=\"" + formats::escape_xml_text(*text) + "\"";
    }
    return out;
  }

  // Three outcomes: nullopt when the condition fails, start and end tags around a text, even an
  // empty one, and <name/> when there is no value.
  std::optional<std::string> leaf(const XmlTreeNode& node, const std::string& name, const std::string& indent,
                                  const plan::Row& row, const XmlCurrentRows* current,
                                  const XmlHandleRows& handles) const {
    XmlNodeValue value = eval_xml_node_value(node, row, current, handles, variables_);
    if (std::holds_alternative<XmlNodeSkipped>(value)) return std::nullopt;
    const std::string attributes = attribute_text(node, handles, current);
    if (const std::string* text = std::get_if<std::string>(&value))
      return indent + "<" + name + attributes + ">" + formats::escape_xml_text(*text) + "</" + name + ">";
    return indent + "<" + name + attributes + "/>";
  }

  // The row goes to leaf directly, so source_field works here without a source handle. The
  // extended list is for attributes and expressions, which look rows up by handle.
  std::string iterated_leaf(const XmlTreeNode& node, const std::string& name, const std::string& indent,
                            const XmlCurrentRows* current, const XmlHandleRows& handles) const {
    std::vector<std::string> elements;
    auto list = handles.find(*node.iter_handle);
    if (list != handles.end() && list->second) {
      for (const plan::Row* row : *list->second) {
        const XmlCurrentRows here = with_current(current, list->first, row);
        if (auto piece = leaf(node, name, indent, *row, &here, handles)) elements.push_back(std::move(*piece));
      }
    }
    return join(elements);
  }

  // The caller's indent serves both tags, and children are built one level deeper. Pretty at level
  // 0 gives "<a>", then "  <b>1</b>" on its own line, then "</a>".
  std::string container_element(const XmlTreeNode& node, const std::string& name, const std::string& indent,
                                const XmlHandleRows& handles, const XmlCurrentRows* current, unsigned level) const {
    const std::string nl = pretty_ ? "\n" : "";
    const std::string attributes = attribute_text(node, handles, current);
    const std::string children = build(node.children, handles, current, level + 1);
    return indent + "<" + name + attributes + ">" + nl + children + nl + indent + "</" + name + ">";
  }

  // Keeps the first row of each distinct key, in input order. The key uses the fields that nodes
  // anywhere in the tree read from this handle, then the mapping's fields, then the first row's
  // names without a "__" prefix. If the tree reads only id, rows (1,A) and (1,B) become one.
  std::vector<const plan::Row*> deduplicated(std::string_view handle, const std::vector<const plan::Row*>& rows) const {
    auto mapping = mappings_.find(handle);
    if (mapping == mappings_.end() || !mapping->second.dedup) return rows;
    std::vector<std::string> fields = collect_xml_handle_fields(tree_, handle);
    if (fields.empty()) {
      if (!mapping->second.fields.empty()) {
        for (const XmlMappingField& f : mapping->second.fields)
          if (!f.source_field.empty()) fields.push_back(f.source_field);
      } else if (!rows.empty()) {
        for (const std::string& n : rows.front()->names())
          if (!(n.size() >= 2 && n.starts_with("__"))) fields.push_back(n);
        std::sort(fields.begin(), fields.end());
      }
      // With no fields every key would be empty and all rows but the first would be dropped.
      if (fields.empty()) return rows;
    }
    std::unordered_set<std::string> seen;
    std::vector<const plan::Row*> kept;
    for (const plan::Row* row : rows)
      if (seen.insert(dedup_key(*row, fields)).second) kept.push_back(row);
    return kept;
  }

  // Repeats the container per row, or per group when group_by is set. Duplicates go first, so
  // groups are formed from the reduced rows.
  std::string iterated_container(const XmlTreeNode& node, const std::string& name, const std::string& indent,
                                 const XmlHandleRows& handles, const XmlCurrentRows* current, unsigned level) const {
    auto list = handles.find(*node.iter_handle);
    if (list == handles.end() || !list->second) return {};
    const std::string_view handle = list->first;
    const std::vector<const plan::Row*> rows = deduplicated(handle, *list->second);
    std::vector<std::string> elements;
    if (!node.group_by || node.group_by->empty()) {
      for (const plan::Row* row : rows) {
        const XmlCurrentRows here = with_current(current, handle, row);
        elements.push_back(container_element(node, name, indent, handles, &here, level));
      }
      return join(elements);
    }
    std::vector<std::vector<const plan::Row*>> groups;
    std::unordered_map<std::string, std::size_t> group_of;
    for (const plan::Row* row : rows) {
      const plan::Value* v = plan::get_row_field(*row, *node.group_by);
      // The explicit length is needed: without it the text would stop at the leading NUL and null
      // would share a group with empty text. Missing fields share the null group.
      std::string key = v && !v->is_null() ? plan::value_to_text(*v) : std::string("\0null\0", 6);
      // A new key takes the index of the group about to be added, so groups keep the order of
      // first appearance: keys B, A, B give rows 0 and 2, then row 1.
      auto [it, fresh] = group_of.try_emplace(std::move(key), groups.size());
      if (fresh) groups.emplace_back();
      groups[it->second].push_back(row);
    }
    for (auto& group : groups) {
      // Taken before the group is moved into the narrowed map, which leaves it without rows.
      const plan::Row* first = group.front();
      // Nested nodes that repeat the same handle now see only this group's rows.
      XmlHandleRows narrowed = handles;
      narrowed[std::string(handle)] = std::make_shared<const std::vector<const plan::Row*>>(std::move(group));
      // The narrowed map owns its own key: the current row must name the handle by it.
      const std::string_view narrowed_handle = narrowed.find(handle)->first;
      const XmlCurrentRows here = with_current(current, narrowed_handle, first);
      elements.push_back(container_element(node, name, indent, narrowed, &here, level));
    }
    return join(elements);
  }

  const std::map<std::string, XmlMapping, std::less<>>& mappings_;
  const std::vector<XmlTreeNode>& tree_;
  bool pretty_;
  const plan::LaneVariables& variables_;
};

}  // namespace

// The condition is tested first, then the expression, then the source field. An expression that
// gives null ends in no value without trying the field; a condition that holds, with no
// expression, goes on to the field.
XmlNodeValue eval_xml_node_value(const XmlTreeNode& node, const plan::Row& node_row, const XmlCurrentRows* current,
                                 const XmlHandleRows& handles, const plan::LaneVariables& variables) {
  if (node.expr || node.condition) {
    expr::EvalContext ctx(&variables);
    for (const auto& [handle, rows] : handles) {
      bool has_current = false;
      if (current)
        for (const auto& entry : *current) has_current = has_current || entry.first == handle;
      // A handle with neither rows nor a current row is not offered to the expression at all,
      // instead of appearing as an empty row.
      if (!has_current && (!rows || rows->empty())) continue;
      ctx.add_input(handle, tree_row_for(handle, current, handles));
    }
    ctx.add_input(expr::kRowInput, node_row);
    if (node.condition && !expr::value_is_truthy(expr::eval_expr_node(*node.condition, ctx))) return XmlNodeSkipped{};
    if (node.expr) {
      plan::Value v = expr::eval_expr_node(*node.expr, ctx);
      if (v.is_null()) return XmlNodeNoValue{};
      return plan::value_to_text(v);
    }
  }
  if (node.source_field) {
    const plan::Value* v = plan::get_row_field(node_row, *node.source_field);
    if (v && !v->is_null()) return plan::value_to_text(*v);
  }
  return XmlNodeNoValue{};
}

// The linear search in take keeps the names in order of first use.
std::vector<std::string> collect_xml_handle_fields(const std::vector<XmlTreeNode>& nodes, std::string_view handle) {
  std::vector<std::string> out;
  auto take = [&out](const std::string& name) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  };
  // Depth first, each node before its children, without recursion.
  std::vector<const XmlTreeNode*> stack;
  // Pushed in reverse so that the first node is popped first: A with child a1, then B, are visited
  // as A, a1, B.
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) stack.push_back(&*it);
  while (!stack.empty()) {
    const XmlTreeNode* node = stack.back();
    stack.pop_back();
    if (node->source_handle && *node->source_handle == handle && node->source_field) take(*node->source_field);
    for (const XmlSourceRef& s : node->sources)
      if (s.handle == handle) take(s.field);
    for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) stack.push_back(&*it);
  }
  return out;
}

// nodes is the part to write and level its indentation depth; tree supplies the field names for
// deduplication. current may be null when no repetition encloses the nodes.
std::string build_xml_tree(const std::vector<XmlTreeNode>& nodes, const XmlHandleRows& handles,
                           const std::map<std::string, XmlMapping, std::less<>>& mappings,
                           const std::vector<XmlTreeNode>& tree, unsigned level, bool pretty,
                           const XmlCurrentRows* current, const plan::LaneVariables& variables) {
  return XmlTreeBuilder(mappings, tree, pretty, variables).build(nodes, handles, current, level);
}

}  // namespace velmora::nodes::xml_serializer
