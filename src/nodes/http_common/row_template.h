#pragma once
// The ${name} placeholders of an HTTP request's settings, filled from a row's fields. A value
// comes from outside (a row), so it is written for where it lands and can never add a query
// parameter, a JSON member or a form field of its own.
#include <string>
#include <string_view>

#include "plan/row.h"

namespace velmora::nodes::http_common {

enum class TemplatePlace {
  url,    // percent-encoded in the path, query and fragment; as it is before the path begins
          // (a template such as "${base}/items" names the server itself)
  json,   // inside a JSON string: JSON-escaped; elsewhere: a JSON number, true, false or null
          // as written, any other text as a JSON string
  form,   // application/x-www-form-urlencoded
  plain,  // as it is (a text body of no structure)
};

// ${name} replaced by the text of the row's field written for the place (nothing for a field
// the row lacks); a "${" with no closing "}" stays as written.
std::string expand_row_template(std::string_view text, const plan::Row& row, TemplatePlace place);

// Where a body template lands by its content type: JSON types, form-encoded, else plain.
TemplatePlace body_template_place(std::string_view content_type);

}  // namespace velmora::nodes::http_common
