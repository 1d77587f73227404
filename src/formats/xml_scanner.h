#pragma once
// A forward-only walk over the elements of a workbook package part (element names by local
// name, attributes, character data with the predefined and numeric entities replaced), on top
// of the strict XML event reader: a malformed part is an error, never a guess.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "formats/xml_reader.h"

namespace velmora::formats {

class XmlScanner {
 public:
  enum class Event { Start, End, Text, Done };

  // The package reader bounds a part's size already.
  explicit XmlScanner(std::string_view text) : reader_(text, std::string_view::npos) {}

  // The next event. A self-closing element gives Start and then End. Text events carry
  // character data with entities replaced (CDATA as written). Fails on a truncated tag.
  Result<Event> next();

  // Of the last Start/End: the name without its namespace prefix, and the attributes.
  std::string_view name() const { return name_; }
  // The attribute's value (entities replaced) by local name, or nullptr. Valid until the
  // next call that moves the scanner on.
  const std::string* attribute(std::string_view local_name) const;
  // Of the last Text event.
  const std::string& text() const { return text_value_; }

  // Reads up to the End of the element whose Start was just returned, gathering its text
  // (nested elements' text included, as for a rich-text run).
  Result<std::string> element_text();
  // Skips up to the End of the element whose Start was just returned.
  Result<void> skip_element();
  // Calls `on_start` at every element Start up to the end of the text; the callback answers
  // whether to go on.
  Result<void> each_start(const std::function<Result<bool>()>& on_start);
  // Walks the content of the element whose Start was just returned, up to its End, calling
  // `on_start` at every element Start inside it. The callback answers true when it consumed
  // that element (element_text, skip_element, a nested walk), false to walk into it.
  // Character data is skipped. `truncated` is the failure when the text ends first.
  Result<void> walk_content(const std::function<Result<bool>()>& on_start, std::string_view truncated);

 private:
  XmlReader reader_;
  // An event read past the end of a run of character data, given out next.
  std::optional<XmlReader::Event> held_;
  std::string_view name_;
  std::vector<XmlAttribute> attributes_;
  std::string text_value_;
  bool pending_end_ = false;
};

}  // namespace velmora::formats
