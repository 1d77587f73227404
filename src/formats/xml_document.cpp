/*
 * Builds an XML document as a flat list of elements linked by index, then answers path queries on
 * it. parse_xml_document turns the reader's events into that list, select_flow_records picks the
 * elements that count as records, and resolve_field_value reads one field of a record. Field paths
 * are either relative to the record or absolute; absolute ones that do not go through the record
 * path are looked up from the root. Paths are plain child steps with an optional attribute or
 * text() at the end, and a path that leads nowhere gives an empty optional.
 */
#include "formats/xml_document.h"

#include <fmt/format.h>

#include "base/text.h"
#include "formats/xml_reader.h"

namespace velmora::formats {

namespace {

// Drops each "[*]", so "a[*]/b" becomes "a/b". Steps are later compared as bare names, and a
// marker left in would match no element.
std::string without_any_marker(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size();) {
    if (path.substr(i).starts_with("[*]")) {
      i += 3;
    } else {
      out.push_back(path[i++]);
    }
  }
  return out;
}

// Empty pieces are dropped, so "/a//b/" gives "a" and "b", and an empty path gives none. The
// pieces are views into the argument, which must outlive them.
std::vector<std::string_view> path_pieces(std::string_view path) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  // When the last piece ends at the end of the path, i becomes size + 1 and the loop stops. At i
  // == size an empty piece is found and dropped.
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > i) pieces.push_back(path.substr(i, slash - i));
    i = slash + 1;
  }
  return pieces;
}

const std::string& matching_name(const XmlElement& e, bool ignore_namespaces) {
  return ignore_namespaces ? e.local_name : e.name;
}

std::optional<std::string> attribute_text(const XmlDocument& doc, std::size_t element, std::string_view key) {
  if (const std::string* v = doc.elements[element].attribute(key)) return *v;
  return std::nullopt;
}

bool is_proper_ancestor(const XmlDocument& doc, std::size_t candidate, std::size_t element) {
  // Starts at the parent, so an element is not its own ancestor, and ends at the root, which has
  // no parent.
  for (auto p = doc.elements[element].parent; p; p = doc.elements[*p].parent)
    if (*p == candidate) return true;
  return false;
}

// An absolute path outside the record: the element it names (an ancestor of the record first),
// then its attribute or text.
std::optional<std::string> resolve_outside_record(const XmlDocument& doc, std::size_t record, std::string_view q,
                                                  bool ignore_namespaces) {
  std::string_view element_part = q;
  std::optional<std::string_view> attribute;
  // Splits at "/@": "/a/b/@id" gives the element part "/a/b" and, two characters on, the attribute
  // "id".
  if (auto at = split_attribute_path(q)) {
    element_part = q.substr(0, *at);
    attribute = q.substr(*at + 2);
  }
  std::vector<std::size_t> candidates{doc.root};
  const auto pieces = path_pieces(element_part);
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    // The search already stands on the root, so a first piece naming it takes no step. A path may
    // therefore include the root's name or leave it out.
    if (k == 0 && matching_name(doc.elements[doc.root], ignore_namespaces) == pieces[0]) continue;
    std::vector<std::size_t> next;
    for (std::size_t c : candidates)
      for (std::size_t child : doc.elements[c].children)
        if (matching_name(doc.elements[child], ignore_namespaces) == pieces[k]) next.push_back(child);
    candidates = std::move(next);
  }
  std::optional<std::size_t> chosen;
  for (std::size_t c : candidates) {
    // Candidates all lie at the same depth, so at most one of them can be an ancestor of the
    // record.
    if (is_proper_ancestor(doc, c, record)) {
      chosen = c;
      break;
    }
  }
  // Without an ancestor, a single match is unambiguous, such as one header shared by all records.
  // With several there is no ground for choosing, and the field has no value.
  if (!chosen && candidates.size() == 1) chosen = candidates[0];
  if (!chosen) return std::nullopt;
  if (attribute) return attribute_text(doc, *chosen, *attribute);
  return xml_element_text(doc, *chosen);
}

}  // namespace

const std::string* XmlElement::attribute(std::string_view key) const {
  for (const auto& [k, v] : attributes)
    if (k == key) return &v;
  return nullptr;
}

Result<XmlDocument> parse_xml_document(std::string_view text, bool trim_text, std::size_t max_elements) {
  XmlDocument doc;
  // The chain of elements not yet closed, innermost last. It holds indexes because the element
  // list moves its contents as it grows.
  std::vector<std::size_t> open;
  std::string pending;
  bool has_root = false;
  // Moves the gathered text to the innermost open element. It has to run before that element
  // changes, or the text would go to the wrong one.
  auto flush = [&] {
    if (!open.empty()) {
      // Trims the joined piece, not each event. "a &amp; b" arrives as text, reference and text;
      // trimming each alone would give "a&b".
      std::string_view piece = trim_text ? text::trim(pending) : std::string_view(pending);
      doc.elements[open.back()].text += piece;
    }
    pending.clear();
  };
  auto add_element = [&](const XmlReader& reader) {
    XmlElement e;
    auto [name, local] = strip_xml_prefix(reader.name());
    e.name = name;
    e.local_name = local;
    for (const XmlAttribute& a : reader.attributes()) {
      const std::string_view key = xml_local_name(a.name);
      bool replaced = false;
      for (auto& [k, v] : e.attributes) {
        // Attributes are stored by local name, so two prefixes can meet on one key. The later
        // value wins: x:id="1" y:id="2" leaves id as 2.
        if (k == key) {
          v = a.value;
          replaced = true;
          break;
        }
      }
      if (!replaced) e.attributes.emplace_back(std::string(key), a.value);
    }
    // The index the element will have once it is appended below; the parent records it in advance.
    const std::size_t index = doc.elements.size();
    if (!open.empty()) {
      e.parent = open.back();
      doc.elements[open.back()].children.push_back(index);
    }
    doc.elements.push_back(std::move(e));
    // The first element stays the root, whatever follows it at the top level.
    if (!has_root) {
      doc.root = index;
      has_root = true;
    }
    return index;
  };

  XmlReader reader(text);
  for (;;) {
    const XmlReader::Event event = reader.next();
    // Tested before the element is added: with a limit of 3, the fourth start or empty tag fails
    // the parse.
    if ((event == XmlReader::Event::StartTag || event == XmlReader::Event::EmptyTag) &&
        doc.elements.size() >= max_elements) {
      return make_error(fmt::format("more than {} elements", max_elements));
    }
    switch (event) {
      case XmlReader::Event::StartTag:
        flush();
        open.push_back(add_element(reader));
        break;
      case XmlReader::Event::EmptyTag:
        flush();
        // An empty tag has no end tag, so it is not put on the open stack; doing so would make its
        // later siblings its children.
        add_element(reader);
        break;
      case XmlReader::Event::EndTag:
        flush();
        if (!open.empty()) open.pop_back();
        break;
      case XmlReader::Event::Text:
        if (!open.empty()) pending += reader.content();
        break;
      case XmlReader::Event::CData:
        if (!open.empty()) {
          // Flushes first to keep the text in order. The CDATA content itself is added untrimmed,
          // even when trimming is on.
          flush();
          doc.elements[open.back()].text += reader.content();
        }
        break;
      case XmlReader::Event::Reference:
        if (!open.empty()) {
          if (auto resolved = resolve_xml_reference(reader.content())) {
            pending += *resolved;
          } else {
            // A reference that cannot be resolved is put back as it was written, so nothing
            // disappears from the text.
            pending += '&';
            pending += reader.content();
            pending += ';';
          }
        }
        break;
      case XmlReader::Event::Comment:
      case XmlReader::Event::Declaration:
      case XmlReader::Event::ProcessingInstruction:
      case XmlReader::Event::Doctype:
        break;
      case XmlReader::Event::End:
        flush();
        if (!has_root) return make_error("no element in the document");
        return doc;
      case XmlReader::Event::Error:
        return make_error(fmt::format("at byte {}: {}", reader.error_offset(), reader.error()));
    }
  }
}

std::vector<std::size_t> select_flow_records(const XmlDocument& doc, std::string_view record_path,
                                             bool ignore_namespaces) {
  const std::string path = without_any_marker(record_path);
  const auto pieces = path_pieces(path);
  // An empty path, or one made only of slashes, makes the whole document one record.
  if (pieces.empty()) return {doc.root};
  std::vector<std::size_t> current{doc.root};
  for (std::size_t k = 0; k + 1 < pieces.size(); ++k) {
    // Takes no step when the only current element already has this name. For "/rss/channel/item"
    // under the root rss, the first piece stays on rss, the second moves to channel, and the last
    // picks its item children.
    if (current.size() == 1 && matching_name(doc.elements[current[0]], ignore_namespaces) == pieces[k]) continue;
    std::vector<std::size_t> next;
    for (std::size_t e : current)
      for (std::size_t child : doc.elements[e].children)
        if (matching_name(doc.elements[child], ignore_namespaces) == pieces[k]) next.push_back(child);
    if (next.empty()) return {};
    current = std::move(next);
  }
  std::vector<std::size_t> records;
  for (std::size_t e : current) {
    // The last piece may name the element reached so far, so that "/rss" selects the root itself.
    // Its children are then not searched.
    if (matching_name(doc.elements[e], ignore_namespaces) == pieces.back()) {
      records.push_back(e);
      continue;
    }
    for (std::size_t child : doc.elements[e].children)
      if (matching_name(doc.elements[child], ignore_namespaces) == pieces.back()) records.push_back(child);
  }
  return records;
}

// Tries the forms in order: empty, attribute, absolute, text(), relative. An absolute path below
// the record path is made relative to this record, since a search from the root could land on
// another record.
std::optional<std::string> resolve_field_value(const XmlDocument& doc, std::size_t record, std::string_view record_path,
                                               std::string_view field_path, bool ignore_namespaces) {
  const std::string q = without_any_marker(field_path);
  std::string p = without_any_marker(record_path);
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (q.empty()) return xml_element_text(doc, record);
  if (q[0] == '@') return attribute_text(doc, record, std::string_view(q).substr(1));
  if (q[0] == '/') {
    // The added slash keeps the record path "/a/b" from matching the field "/a/bc". For a record
    // path of "/" the prefix is "/", and any absolute field path is read relative to the record.
    const std::string prefix = p + "/";
    if (q.starts_with(prefix)) {
      const std::string_view rest = std::string_view(q).substr(prefix.size());
      if (rest.starts_with("@")) return attribute_text(doc, record, rest.substr(1));
      if (rest == "text()") return xml_element_text(doc, record);
      return eval_xml_path(doc, record, rest, ignore_namespaces);
    }
    if (q == p) return xml_element_text(doc, record);
    return resolve_outside_record(doc, record, q, ignore_namespaces);
  }
  if (q == "text()") return xml_element_text(doc, record);
  return eval_xml_path(doc, record, q, ignore_namespaces);
}

std::optional<std::string> eval_xml_path(const XmlDocument& doc, std::size_t element, std::string_view path,
                                         bool ignore_namespaces) {
  // Looks for "/@", so a lone "@id" is not recognised here; resolve_field_value deals with that
  // form before calling.
  if (auto at = split_attribute_path(path)) {
    auto reached = walk_element_path(doc, element, path.substr(0, *at), ignore_namespaces);
    if (!reached) return std::nullopt;
    return attribute_text(doc, *reached, path.substr(*at + 2));
  }
  if (path == "text()" || path == "/text()") return xml_element_text(doc, element);
  // Removes the seven characters of "/text()", since the text of the element reached is the result
  // anyway.
  if (path.ends_with("/text()")) path.remove_suffix(7);
  auto reached = walk_element_path(doc, element, path, ignore_namespaces);
  if (!reached) return std::nullopt;
  return xml_element_text(doc, *reached);
}

// Takes the first child with a matching name at each step and does not go back to try a later
// sibling. An empty path returns the starting element.
std::optional<std::size_t> walk_element_path(const XmlDocument& doc, std::size_t element, std::string_view path,
                                             bool ignore_namespaces) {
  std::size_t current = element;
  for (std::string_view piece : path_pieces(path)) {
    std::optional<std::size_t> found;
    for (std::size_t child : doc.elements[current].children) {
      if (matching_name(doc.elements[child], ignore_namespaces) == piece) {
        found = child;
        break;
      }
    }
    if (!found) return std::nullopt;
    current = *found;
  }
  return current;
}

void collect_element_text(const XmlDocument& doc, std::size_t element, std::string& out) {
  // Depth first without recursion: documents may nest as deep as the reader allows.
  std::vector<std::size_t> stack{element};
  while (!stack.empty()) {
    const std::size_t e = stack.back();
    stack.pop_back();
    // An element's own text comes out whole before that of its children: <p>a<b>x</b>c</p> gives
    // "acx".
    out += doc.elements[e].text;
    const auto& children = doc.elements[e].children;
    // Pushed in reverse, so that the first child is popped first and siblings come out in document
    // order.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
}

std::string xml_element_text(const XmlDocument& doc, std::size_t element) {
  std::string out;
  collect_element_text(doc, element, out);
  // Trims the ends of the joined text even if the document was parsed without trimming.
  return std::string(text::trim(out));
}

std::optional<std::size_t> split_attribute_path(std::string_view path) {
  const std::size_t at = path.find("/@");
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

// The first of the pair is the full name, prefix included, and the second is the local name.
// Elements keep both, and matching_name chooses between them.
std::pair<std::string_view, std::string_view> strip_xml_prefix(std::string_view name) {
  return {name, xml_local_name(name)};
}

}  // namespace velmora::formats
