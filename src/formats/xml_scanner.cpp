/*
 * Reduces the reader's events to Start, End, Text and Done, with every Start of a complete element
 * matched by an End. next() does this with two pieces of carried state: pending_end_ owes the End
 * of a self-closing element, and held_ keeps the event that ended a text run. The other walking
 * methods are loops over next() and share its position, so they can be nested inside each other's
 * callbacks. Those that work on one element count depth from 1, for the Start already handed out.
 */
#include "formats/xml_scanner.h"

#include <fmt/format.h>

#include "formats/xml_reader.h"

namespace velmora::formats {

// When two attributes share a local name, the first in document order wins.
const std::string* XmlScanner::attribute(std::string_view local_name) const {
  for (const XmlAttribute& a : attributes_)
    if (xml_local_name(a.name) == local_name) return &a.value;
  return nullptr;
}

Result<XmlScanner::Event> XmlScanner::next() {
  using E = XmlReader::Event;
  // The reader has not moved since the empty tag, so name_ still fits this End.
  if (pending_end_) {
    pending_end_ = false;
    attributes_.clear();
    return Event::End;
  }
  for (;;) {
    // Storing just the kind is enough: the reader was not advanced past the held event, so its
    // name, content and error still belong to it.
    const E event = held_ ? *held_ : reader_.next();
    held_.reset();
    switch (event) {
      case E::StartTag:
      case E::EmptyTag:
        name_ = xml_local_name(reader_.name());
        attributes_ = reader_.attributes();
        pending_end_ = event == E::EmptyTag;
        return Event::Start;
      case E::EndTag:
        name_ = xml_local_name(reader_.name());
        attributes_.clear();
        return Event::End;
      case E::CData:
        text_value_.assign(reader_.content());
        return Event::Text;
      case E::Text:
      case E::Reference: {
        // One Text event per run of character data, its references replaced (an unknown one
        // stays as written).
        text_value_.clear();
        // "a &amp; b" arrives as Text, Reference, Text and leaves as one "a & b". Any other event
        // ends the run, so a comment or CDATA section in the middle splits it into several Text
        // events.
        for (E e = event;; e = reader_.next()) {
          if (e == E::Text) {
            text_value_ += reader_.content();
          } else if (e == E::Reference) {
            if (auto resolved = resolve_xml_reference(reader_.content())) {
              text_value_ += *resolved;
            } else {
              text_value_ += '&';
              text_value_ += reader_.content();
              text_value_ += ';';
            }
          } else {
            // This may be Error: the text before it is delivered first and the failure comes with
            // the next call.
            held_ = e;
            return Event::Text;
          }
        }
      }
      case E::Comment:
      case E::Declaration:
      case E::ProcessingInstruction:
      case E::Doctype:
        break;
      case E::End:
        return Event::Done;
      case E::Error:
        return make_error(fmt::format("XML at byte {}: {}", reader_.error_offset(), reader_.error()));
    }
  }
}

Result<std::string> XmlScanner::element_text() {
  std::string out;
  // For <r><t>a</t><t>b</t></r>, called after the Start of r, depth goes 2, 1, 2, 1, 0 and the
  // result is "ab".
  for (int depth = 1; depth > 0;) {
    auto event = next();
    if (!event) return std::move(event).take_error();
    switch (*event) {
      case Event::Start: ++depth; break;
      case Event::End: --depth; break;
      case Event::Text: out += text_value_; break;
      case Event::Done: return make_error("unexpected end of XML");
    }
  }
  return out;
}

Result<void> XmlScanner::skip_element() {
  for (int depth = 1; depth > 0;) {
    auto event = next();
    if (!event) return std::move(event).take_error();
    if (*event == Event::Start) ++depth;
    else if (*event == Event::End) --depth;
    else if (*event == Event::Done) return make_error("unexpected end of XML");
  }
  return {};
}

// Starts at every depth are reported, except those the callback reads past itself. Stopping early
// counts as success and leaves the scanner where the callback left it.
Result<void> XmlScanner::each_start(const std::function<Result<bool>()>& on_start) {
  for (;;) {
    auto event = next();
    if (!event) return std::move(event).take_error();
    if (*event == Event::Done) return {};
    if (*event != Event::Start) continue;
    auto go_on = on_start();
    if (!go_on) return std::move(go_on).take_error();
    if (!*go_on) return {};
  }
}

Result<void> XmlScanner::walk_content(const std::function<Result<bool>()>& on_start, std::string_view truncated) {
  for (int depth = 1; depth > 0;) {
    auto event = next();
    if (!event) return std::move(event).take_error();
    if (*event == Event::Done) return make_error(std::string(truncated));
    if (*event == Event::End) {
      --depth;
    } else if (*event == Event::Start) {
      auto consumed = on_start();
      if (!consumed) return std::move(consumed).take_error();
      // A consumed element has had its End read already, so depth must not change. A callback that
      // answers true without reading exactly up to that End puts the count off.
      if (!*consumed) ++depth;
    }
  }
  return {};
}

}  // namespace velmora::formats
