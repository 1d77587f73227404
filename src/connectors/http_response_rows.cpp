/*
 * Turns one HTTP answer into the rows a node emits. make_response_meta first condenses status,
 * type, headers and latency; build_response_rows then reads the node's settings and puts that meta
 * at the head of each row it makes. Text bodies pass through answer_text, which converts them to
 * UTF-8 before they are stored or parsed, while base64 content is taken from the raw bytes. A body
 * that is not JSON leads to no rows or a null field, not to an error.
 */
#include "connectors/http_response_rows.h"

#include <memory>

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include "base/base64.h"
#include "base/text.h"
#include "plan/node_spec.h"
#include "plan/value.h"

namespace velmora::connectors {
namespace {

// The charset parameter of a Content-Type value, without quotes; empty when none is named.
std::string content_type_charset(std::string_view content_type) {
  std::size_t start = content_type.find(';');
  // Walks the parameters one ';' at a time. With text/html; charset="iso-8859-1" start is 9 and
  // end is npos; the oversized length then reaches to the end of the string, and stripping the
  // quotes leaves iso-8859-1.
  while (start != std::string_view::npos) {
    const std::size_t end = content_type.find(';', start + 1);
    const std::string_view param = text::trim(content_type.substr(start + 1, end - start - 1));
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && text::iequals_ascii(text::trim(param.substr(0, eq)), "charset")) {
      std::string_view value = text::trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    start = end;
  }
  return {};
}

// The body as UTF-8 text in the answer's charset (UTF-8 when none or an unknown one is
// named); malformed sequences become U+FFFD.
std::string answer_text(const HttpResponse& answer) {
  const std::string charset = content_type_charset(answer.content_type);
  if (charset.empty() || text::iequals_ascii(charset, "utf-8") || text::iequals_ascii(charset, "utf8"))
    return text::lossy_utf8(answer.body);
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(charset.c_str(), &status);
  if (U_FAILURE(status) || converter == nullptr) return text::lossy_utf8(answer.body);
  std::unique_ptr<UConverter, void (*)(UConverter*)> owned(converter, ucnv_close);
  icu::UnicodeString decoded(answer.body.data(), static_cast<int32_t>(answer.body.size()), converter, status);
  if (U_FAILURE(status)) return text::lossy_utf8(answer.body);
  std::string out;
  decoded.toUTF8String(out);
  return out;
}

plan::Value parsed_or_null(std::string_view body) {
  Result<json::Json> doc = json::parse(body);
  if (!doc) return plan::Value::null();
  return plan::value_from_json(std::move(doc).value());
}

// customFields is itself JSON text: [{"name":"id"},{"x":1},"b"] gives just id, as elements without
// a string name are skipped. Unparsable text or a non-array gives an empty list, which record_row
// takes as a request for all members.
std::vector<std::string> custom_field_names(const plan::NodeSpec& spec) {
  std::vector<std::string> names;
  Result<json::Json> doc = json::parse(plan::read_prop_text(spec, "customFields", "[]"));
  if (!doc || !doc->is_array()) return names;
  for (const json::Json& element : *doc) {
    if (!element.is_object()) continue;
    const auto it = element.find("name");
    if (it != element.end() && it->is_string()) names.push_back(it->get<std::string>());
  }
  return names;
}

plan::Row response_row(const ResponseMeta& meta) {
  plan::Row row = plan::new_empty_row();
  add_response_fields(meta, row);
  return row;
}

// A non-object item such as 5 becomes a single value field. For an object, the listed names decide
// the fields and their order.
plan::Row record_row(const ResponseMeta& meta, const json::Json& item, const std::vector<std::string>& names) {
  plan::Row row = response_row(meta);
  if (!item.is_object()) {
    plan::put_row_field(row, "value", plan::value_from_json(item));
  } else if (!names.empty()) {
    for (const std::string& name : names) {
      const auto it = item.find(name);
      // A listed name the item lacks is still put, as null, so records with differing members give
      // rows with the same fields.
      plan::put_row_field(row, name, it == item.end() ? plan::Value::null() : plan::value_from_json(*it));
    }
  } else {
    for (const auto& [name, member] : item.items()) plan::put_row_field(row, name, plan::value_from_json(member));
  }
  return row;
}

}  // namespace

ResponseMeta make_response_meta(const HttpResponse& answer, std::uint64_t latency_ms) {
  ResponseMeta meta;
  meta.status = answer.status;
  if (is_visible_header_text(answer.content_type)) meta.content_type = answer.content_type;
  // Assigning by name collapses repeated headers: set-cookie lines a=1 and b=2 leave b=2. A value
  // that is not plain visible text keeps its name with an empty string.
  for (const HttpHeader& h : answer.headers)
    meta.headers[h.name] = is_visible_header_text(h.value) ? h.value : std::string();
  meta.latency_ms = latency_ms;
  return meta;
}

void add_response_fields(const ResponseMeta& meta, plan::Row& row) {
  plan::put_row_field(row, "status_code", plan::Value::integer(meta.status));
  plan::put_row_field(row, "content_type", plan::Value::string(meta.content_type));
  // The unsigned latency is capped at INT64_MAX before the cast, since a larger count would turn
  // negative.
  plan::put_row_field(row, "latency_ms",
                      plan::Value::integer(static_cast<std::int64_t>(std::min<std::uint64_t>(meta.latency_ms, INT64_MAX))));
  plan::put_row_field(row, "headers", plan::Value::json(meta.headers));
}

Result<std::vector<plan::Row>> build_response_rows(const plan::NodeSpec& spec, const HttpResponse& answer,
                                                   const ResponseMeta& meta) {
  const std::string response_type = plan::read_prop_text(spec, "responseType", "json");
  std::vector<plan::Row> rows;
  if (response_type == "pdf" || response_type == "binary") {
    plan::Row row = response_row(meta);
    // Encodes the bytes as received, with no charset step; content_length counts them before
    // encoding, so 3 bytes give 3 there and 4 base64 characters here.
    plan::put_row_field(row, "content", plan::Value::string(base64::encode(answer.body)));
    plan::put_row_field(row, "content_length", plan::Value::integer(static_cast<std::int64_t>(answer.body.size())));
    rows.push_back(std::move(row));
  } else if (response_type == "json_raw") {
    std::string body = answer_text(answer);
    // Parsed before the text is moved into the row below; in the other order there would be
    // nothing left to parse.
    plan::Value parsed = parsed_or_null(body);
    plan::Row row = response_row(meta);
    plan::put_row_field(row, "body", plan::Value::string(std::move(body)));
    plan::put_row_field(row, "body_parsed", std::move(parsed));
    rows.push_back(std::move(row));
  } else if (response_type == "json") {
    Result<json::Json> doc = json::parse(answer_text(answer));
    if (!doc) return rows;
    std::optional<json::Json> selected = select_json_path(*doc, plan::read_prop_text(spec, "jsonPath", "$"));
    // A missing or null selection gives no rows, and so does an empty array; an array of three
    // gives three rows, a lone object one.
    if (!selected || selected->is_null()) return rows;
    const std::vector<std::string> names = custom_field_names(spec);
    if (selected->is_array()) {
      rows.reserve(selected->size());
      for (const json::Json& item : *selected) rows.push_back(record_row(meta, item, names));
    } else {
      rows.push_back(record_row(meta, *selected, names));
    }
  } else {
    plan::Row row = response_row(meta);
    plan::put_row_field(row, "body", plan::Value::string(answer_text(answer)));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<json::Json> select_json_path(const json::Json& document, std::string_view path) {
  std::string_view rest = text::trim(path);
  if (rest.empty() || rest == "$") return document;
  if (rest.starts_with("$.")) {
    rest.remove_prefix(2);
  } else if (rest.starts_with('$')) {
    rest.remove_prefix(1);
  }
  // Points into document and moves down one member per piece, so only the final selection is
  // copied. $.data.items visits data, then items; empty pieces are skipped, so a..b reads as a.b.
  // An array or scalar met before the path is used up gives nothing, as with items.0 on an array.
  const json::Json* current = &document;
  while (!rest.empty()) {
    const std::size_t dot = rest.find('.');
    const std::string_view piece = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    if (piece.empty()) continue;
    if (!current->is_object()) return std::nullopt;
    const auto it = current->find(std::string(piece));
    if (it == current->end()) return std::nullopt;
    current = &*it;
  }
  return *current;
}

plan::Row http_error_row(std::string message) {
  plan::Row row = plan::new_empty_row();
  plan::put_row_field(row, "status_code", plan::Value::integer(0));
  plan::put_row_field(row, "content_type", plan::Value::string(""));
  plan::put_row_field(row, "latency_ms", plan::Value::integer(0));
  plan::put_row_field(row, "headers", plan::Value::json(json::Json::object()));
  plan::put_row_field(row, "_error", plan::Value::string(std::move(message)));
  return row;
}

}  // namespace velmora::connectors
