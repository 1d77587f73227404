#pragma once
// Rows and field names turned into text for output files and messages: a row as a JSON
// object, a field quoted for a delimited line, a field name as an XML element name.
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "plan/row.h"

namespace velmora::plan {

// Members in the order of `names` (a name listed twice is written twice; a field the row
// lacks is null). width 0: compact ({"a":1,"x":null}); width w: one member per line
// indented by w spaces, nested levels one unit deeper. No names: "{}".
std::string format_row_json_object(const Row& row, const std::vector<std::string>& names, unsigned width);

// The row as a JSON object in schema order (value_to_json of each value). A name that comes
// again keeps its first position and takes the later value.
json::Json row_to_json_ordered(const Row& row);

// Quoted (quote characters doubled inside) only when the text holds the delimiter, the
// quote, a line feed or a carriage return. Delimiter and quote are any Unicode characters.
std::string quote_csv_field(std::string_view text, char32_t delimiter, char32_t quote);

// Keeps ASCII letters and digits, Unicode alphabetic and numeric characters, "-" and "_".
// A result that is empty or would not start with an XML name-start character (a digit, a
// "-") gets a leading "_"; "_" alone becomes "_field".
std::string sanitize_xml_name(std::string_view name);

}  // namespace velmora::plan
