#pragma once
// The rows made from an HTTP answer, chosen by the setting `responseType`: JSON records picked
// by a simple path (json, the default), the raw text with its parsed form (json_raw), the
// content in base64 (pdf, binary), or the text (any other value). Every row begins with the
// four response fields status_code, content_type, latency_ms and headers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "connectors/http_client.h"
#include "plan/node_spec.h"
#include "plan/row.h"

namespace velmora::connectors {

struct ResponseMeta {
  std::uint16_t status = 0;
  std::string content_type;                 // empty unless visible ASCII and tabs
  json::Json headers = json::Json::object();  // name -> value, first position, last value
  std::uint64_t latency_ms = 0;
};

// The meta of an answer, with the latency measured by the caller.
ResponseMeta make_response_meta(const HttpResponse& answer, std::uint64_t latency_ms);

// Sets status_code, content_type, latency_ms and headers (in place when present).
void add_response_fields(const ResponseMeta& meta, plan::Row& row);

// The rows of the answer; "response read: {}" when its body cannot be read.
Result<std::vector<plan::Row>> build_response_rows(const plan::NodeSpec& spec, const HttpResponse& answer,
                                                   const ResponseMeta& meta);

// "$", "$.a.b", "a.b": member names only, no indexing; nothing when a step finds no member.
std::optional<json::Json> select_json_path(const json::Json& document, std::string_view path);

// The error row of an HTTP node: the four response fields with neutral values (0, "", 0, {})
// followed by `_error`.
plan::Row http_error_row(std::string message);

}  // namespace velmora::connectors
