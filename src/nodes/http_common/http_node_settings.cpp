/*
 * Prepares what an HTTP node needs before its first request: the parsed settings with a usable
 * URL, and a client with a bounded timeout. read_http_node_start looks up the keys that later
 * requests will read, then has the unused ones reported, then tests the URL. The spec it returns
 * is what make_node_http_client takes its timeout from.
 */
#include "nodes/http_common/http_node_settings.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace velmora::nodes::http_common {
namespace {

// Read for every request: credentials, the request and its retries, the rows of the answer.
constexpr std::string_view kRequestKeys[] = {
    "timeout",           "authType",           "username",          "password",           "bearerToken",
    "apiKeyName",        "apiKeyValue",        "apiKeyIn",          "oauth2AccessToken",  "oauth2RefreshToken",
    "oauth2TokenUrl",    "oauth2ClientId",     "oauth2ClientSecret", "oauth2ClientAuth",  "oauth2Scope",
    "oauth2Audience",    "oauth2AutoRefresh",  "method",            "queryParams",        "headers",
    "inputHeaderMapping", "inputBodyMode",     "inputBodyTemplate", "inputRawField",      "inputRawContentType",
    "inputBinaryField",  "inputBinaryContentType", "body",          "contentType",        "retryCount",
    "retryDelay",        "retryCodes",         "responseType",      "jsonPath",           "customFields"};
constexpr std::string_view kPagingKeys[] = {"passthroughInput", "pagination", "maxPages",    "pageSize",
                                            "pageStart",        "pageParam",  "offsetParam", "limitParam",
                                            "cursorParam",      "cursorPath"};

}  // namespace

Result<HttpNodeStart> read_http_node_start(const engine::NodeContext& ctx, std::string_view kind, bool pages) {
  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) return make_error(fmt::format("{} {}: {}", kind, ctx.node_id(), spec.error()));
  // The values are dropped: the lookup itself is what makes a key count as used. It has to come
  // before the report below, which would otherwise name settings that requests read later.
  for (std::string_view key : kRequestKeys) (void)plan::get_prop(*spec, key);
  if (pages)
    for (std::string_view key : kPagingKeys) (void)plan::get_prop(*spec, key);
  std::string url = plan::read_prop_text(*spec, "url", "");
  plan::report_unused_props(*spec, kind, ctx.node_id());
  // Trimming serves this test alone, so a URL of spaces is refused while any other is returned
  // with its spacing kept.
  if (text::trim(url).empty()) return engine::fail_node_published(ctx, kind, "URL not configured");
  return HttpNodeStart{std::move(*spec), std::move(url)};
}

std::unique_ptr<connectors::HttpClient> make_node_http_client(const plan::NodeSpec& spec) {
  const std::uint64_t seconds = plan::read_prop_unsigned(spec, "timeout", 30);
  // The cap, 9223372036854775 seconds, fits a signed 64-bit count even after conversion to
  // milliseconds. A larger setting is lowered to it, so the cast below cannot turn negative.
  constexpr std::uint64_t kLongest = std::numeric_limits<std::int64_t>::max() / 1000;
  connectors::HttpClientOptions options;
  options.timeout = std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kLongest)));
  return std::make_unique<connectors::HttpClient>(std::move(options));
}

}  // namespace velmora::nodes::http_common
