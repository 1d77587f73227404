/*
 * Writes the body of one row's XML document from a list of node descriptions.
 * write_xml_mapping_element walks the list in order and calls itself for children, one level
 * deeper each time; values come from the row by field name and pass through
 * apply_xml_value_transform before they are escaped. Attributes are written by their parent
 * element, not by their own turn in the list.
 */
#include "nodes/xml_serializer/xml_legacy_mapping.h"

#include <cmath>
#include <optional>

#include "base/numbers.h"
#include "base/text.h"
#include "formats/xml_writing.h"

namespace velmora::nodes::xml_serializer {

namespace {

std::string legacy_node_name(const XmlLegacyNode& node) {
  return node.ns.empty() ? node.xml_name : node.ns + ":" + node.xml_name;
}

// Nothing is returned alike for a node without a source field, a field the row lacks and a null;
// the caller then decides by the node's nullable.
std::optional<std::string> legacy_value_text(const plan::Row& row, const XmlLegacyNode& node) {
  if (node.source_field.empty()) return std::nullopt;
  const plan::Value* v = plan::get_row_field(row, node.source_field);
  if (!v || v->is_null()) return std::nullopt;
  return apply_xml_value_transform(plan::value_to_text(*v), node.transform);
}

}  // namespace

std::string apply_xml_value_transform(std::string text, std::string_view transform) {
  if (transform == "trim") return std::string(text::trim(text));
  if (transform == "to_int") {
    auto parsed = numbers::parse_float(text::trim(text));
    if (!parsed) return text;
    // Truncates toward zero and clamps to the 64-bit range: "12.9" gives "12" and "-12.9" gives
    // "-12". A text that is no number is returned as it came, untrimmed.
    return std::to_string(numbers::saturating_to_i64(std::trunc(parsed->value)));
  }
  if (transform == "to_float") {
    std::string s(text::trim(text));
    for (char& c : s)
      if (c == ',') c = '.';
    auto parsed = numbers::parse_float(s);
    if (!parsed) return text;
    return numbers::float_to_plain_text(parsed->value);
  }
  if (transform == "to_bool") {
    const std::string lower = text::to_lower(text);
    return lower == "1" || lower == "si" || lower == "yes" || lower == "sì" || lower == "true" ? "true" : "false";
  }
  if (transform == "to_date") {
    // "2024-05-01T10:00:00" becomes "2024-05-01"; a text without a T is unchanged.
    const std::size_t t = text.find('T');
    return t == std::string::npos ? text : text.substr(0, t);
  }
  if (transform == "uppercase") return text::to_upper(text);
  if (transform == "lowercase") return text::to_lower(text);
  return text;
}

std::string write_xml_mapping_element(const plan::Row& row, const std::vector<XmlLegacyNode>& nodes, unsigned level,
                                      bool pretty) {
  const std::string indent = pretty ? std::string(std::size_t{level} * 2, ' ') : std::string();
  const std::string nl = pretty ? "\n" : "";
  std::string out;
  bool first = true;
  auto add = [&](std::string piece) {
    // The line break goes between pieces and not after the last, so the caller adds the breaks
    // around the whole body.
    if (!first) out += nl;
    first = false;
    out += piece;
  };
  for (const XmlLegacyNode& node : nodes) {
    if (node.xml_name.empty() || node.kind == "attribute") continue;
    const std::string name = legacy_node_name(node);
    std::optional<std::string> value = legacy_value_text(row, node);
    if (node.kind == "cdata") {
      // Only "omit" drops a CDATA element without a value; otherwise an empty CDATA section is
      // written.
      if (!value && node.nullable == "omit") continue;
      add(indent + "<" + name + "><![CDATA[" + formats::xml_cdata_content(value ? *value : "") + "]]></" + name + ">");
      continue;
    }
    // A node with children is written as a container whatever its kind, cdata aside, and its own
    // value is not used.
    if (node.kind == "group" || !node.children.empty()) {
      std::string attributes;
      for (const XmlLegacyNode& child : node.children) {
        if (child.kind != "attribute") continue;
        // An attribute without a value is left out, whatever its nullable says.
        if (auto text = legacy_value_text(row, child))
          attributes += " " + legacy_node_name(child) + "=\"" + formats::escape_xml_text(*text) + "\"";
      }
      // The attribute children write nothing at the next level.
      const std::string children = write_xml_mapping_element(row, node.children, level + 1, pretty);
      // A group whose children all write nothing still appears, as a self-closing tag.
      if (children.empty()) {
        add(indent + "<" + name + attributes + "/>");
      } else {
        add(indent + "<" + name + attributes + ">" + nl + children + nl + indent + "</" + name + ">");
      }
      continue;
    }
    // Without a value, a nullable other than "empty" and "xsi_nil" writes nothing. The xsi prefix
    // is not declared here, so the root's declarations have to supply it.
    if (value) {
      add(indent + "<" + name + ">" + formats::escape_xml_text(*value) + "</" + name + ">");
    } else if (node.nullable == "empty") {
      add(indent + "<" + name + "/>");
    } else if (node.nullable == "xsi_nil") {
      add(indent + "<" + name + " xsi:nil=\"true\"/>");
    }
  }
  return out;
}

}  // namespace velmora::nodes::xml_serializer
