/*
 * Prepares text for XML output and checks finished documents. The two escaping functions each make
 * a single pass over their input, while the check runs the document through XmlReader and turns
 * what it finds into an outcome according to the caller's policy.
 */
#include "formats/xml_writing.h"

#include <cstddef>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "formats/xml_reader.h"

namespace velmora::formats {

namespace {

// Gives the first problem found, or none when the document passes.
std::optional<std::string> xml_document_problem(std::string_view document) {
  // The runner's own document: no size limit (a tree-mode document holds every input row).
  XmlReader reader(document, std::string_view::npos);
  // Counted here because the reader reports End even with elements open. It cannot fall below
  // zero, since the reader fails on an end tag that closes nothing.
  long depth = 0;
  std::size_t roots = 0;
  for (;;) {
    switch (reader.next()) {
      case XmlReader::Event::StartTag:
        // A tag met at depth 0 starts a new root: "<a/><b/>" counts two, and an empty document
        // reaches End with none.
        if (depth == 0) ++roots;
        ++depth;
        break;
      case XmlReader::Event::EndTag:
        --depth;
        break;
      case XmlReader::Event::EmptyTag:
        if (depth == 0) ++roots;
        break;
      case XmlReader::Event::Error:
        return fmt::format("at byte {}: {}", reader.error_offset(), reader.error());
      case XmlReader::Event::End:
        if (depth != 0) return std::string("unclosed elements");
        if (roots != 1) return fmt::format("{} root elements (expected 1)", roots);
        return std::nullopt;
      default:
        break;
    }
  }
}

}  // namespace

std::string escape_xml_text(std::string_view text, bool apostrophe) {
  std::string out;
  out.reserve(text.size());
  // Each input character is looked at once, so the '&' of an added entity is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'':
        if (apostrophe) out += "&apos;";
        else out.push_back(c);
        break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string xml_cdata_content(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i).starts_with("]]>")) {
      // "a]]>b" becomes "a]]]]><![CDATA[>b", which reads back as "a]]" and ">b" from two sections.
      // The outermost section marks are left to the caller.
      out += "]]]]><![CDATA[>";
      i += 3;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

XmlCheckOutcome check_xml_well_formed(bool validate, std::string_view on_error, std::string document) {
  using Kind = XmlCheckOutcome::Kind;
  if (!validate) return {Kind::Accepted, std::move(document)};
  auto problem = xml_document_problem(document);
  if (!problem) return {Kind::Accepted, std::move(document)};
  if (on_error == "skip") return {Kind::Skipped, {}};
  if (on_error == "stop") return {Kind::Stopped, std::move(*problem)};
  // The kind is Accepted here too, so only the empty text shows that the document was dropped, and
  // the message is lost.
  if (on_error == "empty") return {Kind::Accepted, {}};
  return {Kind::Rejected, std::move(*problem)};
}

}  // namespace velmora::formats
