#pragma once
// One XML text read into a small element tree, and the slash-separated paths that pick records
// and field values out of it: element steps, an attribute step ("/@name" or "@name"), a final
// "text()" step and an ignored "[*]" marker. It is not XPath: anything else in a path simply
// matches no element.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace velmora::formats {

struct XmlElement {
  std::optional<std::size_t> parent;  // none for every top-level element
  std::string name;                   // as written, prefix included
  std::string local_name;             // after the last ':'
  std::vector<std::size_t> children;
  std::string text;  // character data directly inside, pieces joined
  // By local name ("xml:lang" under "lang", "xmlns:p" under "p"); a later one of the same local
  // name replaces the earlier.
  std::vector<std::pair<std::string, std::string>> attributes;

  const std::string* attribute(std::string_view key) const;
};

struct XmlDocument {
  std::size_t root = 0;
  std::vector<XmlElement> elements;  // in the order their tags were read
};

// A tree holds at most this many elements: a text of tiny empty elements would otherwise take
// far more memory as a tree than as text.
inline constexpr std::size_t kMaxXmlElements = 4'000'000;

// Fails on a reader error, past `max_elements`, or when the text holds no element. Elements
// still open at the end keep what was read. With `trim_text` each piece of character data is
// trimmed before it is appended (CDATA never is).
Result<XmlDocument> parse_xml_document(std::string_view text, bool trim_text,
                                       std::size_t max_elements = kMaxXmlElements);

// The record elements of a record path, in order.
std::vector<std::size_t> select_flow_records(const XmlDocument& doc, std::string_view record_path,
                                             bool ignore_namespaces);
// The text a field path gives for one record, relative to it or absolute in the document.
std::optional<std::string> resolve_field_value(const XmlDocument& doc, std::size_t record, std::string_view record_path,
                                               std::string_view field_path, bool ignore_namespaces);
// Element steps from `element`, then an attribute step or a final "text()" step.
std::optional<std::string> eval_xml_path(const XmlDocument& doc, std::size_t element, std::string_view path,
                                         bool ignore_namespaces);
// Follows element steps downward, the first matching child at each step.
std::optional<std::size_t> walk_element_path(const XmlDocument& doc, std::size_t element, std::string_view path,
                                             bool ignore_namespaces);
// The element's own text, then each child's collected text depth first, the whole trimmed.
std::string xml_element_text(const XmlDocument& doc, std::size_t element);
void collect_element_text(const XmlDocument& doc, std::size_t element, std::string& out);
// Position of the first "/@", or none.
std::optional<std::size_t> split_attribute_path(std::string_view path);
// The name and its local part.
std::pair<std::string_view, std::string_view> strip_xml_prefix(std::string_view name);

}  // namespace velmora::formats
