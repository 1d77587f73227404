#pragma once
// What the XML writers share: escaping a text for element content or a quoted attribute value,
// the content of a CDATA section, and the well-formedness check of a finished document.
#include <string>
#include <string_view>

namespace velmora::formats {

// & < > " ' as entities (HTML text leaves ' as it is); every other character, control
// characters included, unchanged.
std::string escape_xml_text(std::string_view text, bool apostrophe = true);
// Every "]]>" written as "]]]]><![CDATA[>", so the section closes before it and reopens after.
std::string xml_cdata_content(std::string_view text);

struct XmlCheckOutcome {
  enum class Kind { Accepted, Rejected, Skipped, Stopped };
  Kind kind = Kind::Accepted;
  std::string text;  // Accepted: the document (or empty); Rejected / Stopped: the message
};

// Without `validate` the document is accepted unchanged. Otherwise it is read back: one root
// element, every element closed, no reader error; a problem is settled by `on_error`
// ("skip", "stop", "empty", anything else rejects), compared exactly.
XmlCheckOutcome check_xml_well_formed(bool validate, std::string_view on_error, std::string document);

}  // namespace velmora::formats
