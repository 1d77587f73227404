/*
 * Fills ${name} placeholders from a row's fields, writing each value to suit the spot it lands in.
 * The expansion walks the template from left to right, copies the literal text and appends each
 * value by the rule of the chosen place. Two rules depend on what came before: the URL rule looks
 * at the output so far, the JSON rule at a tracker fed with the literal pieces. For a body, the
 * place is picked from the content type.
 */
#include "nodes/http_common/row_template.h"

#include "base/json.h"
#include "base/percent_encoding.h"
#include "base/text.h"
#include "connectors/http_client.h"
#include "plan/value.h"

namespace velmora::nodes::http_common {
namespace {

// Whether text written so far into a URL has reached its path (or query, or fragment).
bool url_past_authority(std::string_view written) {
  const std::size_t scheme_end = written.find("://");
  if (scheme_end == std::string_view::npos) return false;
  return written.find_first_of("/?#", scheme_end + 3) != std::string_view::npos;
}

// Whether the JSON text written so far ends inside a string literal.
class JsonStringTracker {
 public:
  void feed(std::string_view literal) {
    for (const char c : literal) {
      if (escaped_) {
        escaped_ = false;
      } else if (in_string_ && c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = !in_string_;
      }
    }
  }
  bool in_string() const { return in_string_; }

 private:
  bool in_string_ = false;
  bool escaped_ = false;
};

// A bare value in JSON text: a JSON number or literal stays as written, anything else becomes
// a string, so that no text can add structure.
void append_bare_json(const std::string& value, std::string& out) {
  // 42 and true stay bare, while {"a":1} parses but is an object, so it is written as a quoted
  // string.
  Result<json::Json> parsed = json::parse(value);
  if (parsed && (parsed->is_number() || parsed->is_boolean() || parsed->is_null())) {
    out += text::trim(value);
    return;
  }
  json::write_string(value, out);
}

// The JSON writer puts quotes around the text; the first and last characters are cut because the
// template already has its own.
void append_string_content(const std::string& value, std::string& out) {
  std::string quoted;
  json::write_string(value, quoted);
  out.append(quoted, 1, quoted.size() - 2);
}

}  // namespace

std::string expand_row_template(std::string_view text, const plan::Row& row, TemplatePlace place) {
  if (text.find("${") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  JsonStringTracker json_state;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find("${", pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('}', open + 2);
    if (close == std::string_view::npos) break;
    const std::string_view literal = text.substr(pos, open - pos);
    out.append(literal);
    // Only literals are fed: a written value is either escaped string content or a complete JSON
    // value, so it leaves the in-string state as it was.
    json_state.feed(literal);
    pos = close + 1;
    const plan::Value* v = plan::get_row_field(row, text.substr(open + 2, close - open - 2));
    if (v == nullptr) continue;
    const std::string value = plan::value_to_text(*v);
    switch (place) {
      case TemplatePlace::url:
        out += url_past_authority(out) ? text::percent_encode_unreserved(value) : value;
        break;
      case TemplatePlace::json:
        if (json_state.in_string())
          append_string_content(value, out);
        else
          append_bare_json(value, out);
        break;
      case TemplatePlace::form:
        out += connectors::form_urlencode(value);
        break;
      case TemplatePlace::plain:
        out += value;
        break;
    }
  }
  out.append(text.substr(pos));
  return out;
}

TemplatePlace body_template_place(std::string_view content_type) {
  const std::string type = text::ascii_lower(content_type);
  if (type.find("json") != std::string::npos) return TemplatePlace::json;
  if (type.find("application/x-www-form-urlencoded") != std::string::npos) return TemplatePlace::form;
  return TemplatePlace::plain;
}

}  // namespace velmora::nodes::http_common
