#pragma once
// The strict XML event reader of the document nodes. It hands out one event at a time (tags,
// text, CDATA, references, comments, declarations, processing instructions, the document type)
// and checks what a reader must: UTF-8, tag syntax, end tags closing the open element, quoted
// attribute values. Text is delivered raw and references arrive as events of their own, so a
// caller decides what an unknown entity becomes.
//
// Documents come from outside, so nothing here is ever expanded or fetched: a document type is
// skipped whole (its internal subset included) and its entity declarations are never used;
// only the five predefined entities and character references have a meaning. Nesting and size
// are bounded (kMaxXmlDepth, kMaxXmlBytes), each with its own error.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::formats {

inline constexpr std::size_t kMaxXmlDepth = 256;
inline constexpr std::size_t kMaxXmlBytes = std::size_t{128} << 20;

struct XmlAttribute {
  std::string_view name;  // as written, prefix included
  // The normalised value (references resolved, tab and line breaks as spaces); empty when a
  // reference in it cannot be resolved.
  std::string value;
};

class XmlReader {
 public:
  enum class Event {
    StartTag,
    EmptyTag,
    EndTag,
    Text,
    CData,
    Reference,
    Comment,
    Declaration,
    ProcessingInstruction,
    Doctype,
    End,
    Error,
  };

  // A document longer than `max_bytes` is refused at the first event.
  explicit XmlReader(std::string_view document, std::size_t max_bytes = kMaxXmlBytes);

  // The next event. After End or Error every call gives the same again.
  Event next();

  // StartTag / EmptyTag / EndTag: the name as written.
  std::string_view name() const { return name_; }
  // StartTag / EmptyTag: the attributes in document order.
  const std::vector<XmlAttribute>& attributes() const { return attributes_; }
  // Text: the character data as written; CData: the section's content; Reference: what stands
  // between "&" and ";" ("amp", "#65", "#x42", "nbsp").
  std::string_view content() const { return content_; }
  // Open elements after the event.
  std::size_t depth() const { return open_.size(); }

  // Error: the reader's text, and the byte offset where it stopped.
  const std::string& error() const { return error_; }
  std::size_t error_offset() const { return error_offset_; }

 private:
  Event fail(std::size_t at, std::string message);
  Event read_markup();
  Event read_tag();
  Event read_end_tag();
  Event read_doctype();
  bool read_attribute_value(std::size_t& i, std::string& out);

  std::string_view doc_;
  std::size_t pos_ = 0;
  std::vector<std::string_view> open_;
  std::string_view name_;
  std::vector<XmlAttribute> attributes_;
  std::string_view content_;
  std::string error_;
  std::size_t error_offset_ = 0;
  bool done_ = false;
  bool failed_ = false;
};

// The text a reference stands for: the five predefined entities, and a character reference
// (decimal, or hexadecimal after a lower-case x) to a character XML allows. None otherwise.
std::optional<std::string> resolve_xml_reference(std::string_view reference);

// The part of a name after its last ':' (the whole name without one).
std::string_view xml_local_name(std::string_view name);

}  // namespace velmora::formats
