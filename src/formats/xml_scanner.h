#pragma once
// A small forward-only scanner of XML markup, enough for the parts of workbook packages
// (element names, attributes, character data, the predefined and numeric entities). It does
// not check well-formedness beyond what it needs to walk the text, and ignores DTDs.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace velmora::formats {

class XmlScanner {
 public:
  enum class Event { Start, End, Text, Done };

  explicit XmlScanner(std::string_view text) : text_(text) {}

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
  std::string_view text_;
  std::size_t pos_ = 0;
  std::string_view name_;
  std::vector<std::pair<std::string_view, std::string>> attributes_;
  std::string text_value_;
  bool pending_end_ = false;
};

// The text with &lt; &gt; &amp; &quot; &apos; &#n; &#xn; replaced; an unknown entity stays.
std::string decode_xml_entities(std::string_view raw);

}  // namespace velmora::formats
