/*
 * Builds one HTTP request from a node's settings and a parameter row, sends it until an answer can
 * be kept, and turns that answer into rows. prepare_http_request expands templates and settles
 * credentials, headers, body and retry rules once. exchange_http_request then loops over the
 * resulting PreparedRequest, making a fresh request from it for each attempt and recording in it
 * the retries, the digest answer and any renewed token. http_exchange_rows is a separate step so
 * that a caller can also see the exchange's URL.
 */
#include "nodes/http_common/http_source_request.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/text.h"
#include "connectors/cleartext_password.h"
#include "connectors/http_auth.h"
#include "connectors/http_response_rows.h"
#include "plan/row_text.h"
#include "plan/value.h"
#include "nodes/http_common/row_template.h"
#include "runtime/timer.h"

namespace velmora::nodes::http_common {
namespace {

using connectors::HttpHeader;
using connectors::HttpHeaders;

constexpr std::string_view kAcceptValue = "application/json, text/plain, */*";
// Longer waits would overflow the clock's arithmetic; nobody waits a century between attempts.
constexpr std::uint64_t kLongestRetryDelaySeconds = 100ull * 365 * 24 * 3600;

// The members of the JSON object the text holds, each as (name, text); a text that is not a
// JSON object gives none.
QueryPairs json_object_members(std::string_view text) {
  QueryPairs out;
  Result<json::Json> doc = json::parse(text);
  if (!doc || !doc->is_object()) return out;
  // String members lose their quotes and others keep their JSON form: {"q":"a","n":2} gives q with
  // a and n with 2.
  for (const auto& [name, value] : doc->items())
    out.emplace_back(name, value.is_string() ? value.get<std::string>() : json::to_compact(value));
  return out;
}

std::vector<std::uint16_t> parse_retry_codes(std::string_view list) {
  std::vector<std::uint16_t> codes;
  for (const std::string& piece : text::split_comma_list(list)) {
    std::string_view digits = piece;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // At most five digits are let through, which keeps stoul in range; the test below then drops
    // values above 65535. The list +429,abc,70000,503 gives 429 and 503.
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const unsigned long code = std::stoul(std::string(digits));
    if (code <= 0xFFFF) codes.push_back(static_cast<std::uint16_t>(code));
  }
  return codes;
}

std::string field_text(const plan::Row& row, std::string_view name) {
  const plan::Value* v = plan::get_row_field(row, name);
  // A field the row lacks reads as empty text, the same as a field whose text is empty.
  return v == nullptr ? std::string() : plan::value_to_text(*v);
}

bool lists_header(const HttpHeaders& headers, std::string_view name) {
  return connectors::find_header(headers, name).has_value();
}

// The request URL for messages: its user info (a password) is left out.
std::string url_for_messages(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t authority_start = scheme_end + 3;
  const std::size_t authority_end = url.find_first_of("/?#", authority_start);
  const std::size_t at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < authority_start) return std::string(url);
  return std::string(url.substr(0, authority_start)) + std::string(url.substr(at + 1));
}

// One attempt's request: headers that cannot be sent are left out, not refused.
connectors::HttpRequest attempt_request(const PreparedRequest& prepared) {
  // Copies from the prepared request and leaves it intact, because a later attempt builds from it
  // again.
  connectors::HttpRequest request;
  request.method = prepared.method;
  request.url = connectors::append_query_pairs(prepared.url, prepared.query_pairs);
  const auto add = [&](const HttpHeader& h) {
    if (connectors::is_valid_header_name(h.name) && connectors::is_valid_header_value(h.value))
      request.headers.push_back(h);
  };
  for (const HttpHeader& h : prepared.headers) add(h);
  // The digest answer is kept apart from the other headers and joins each attempt made after the
  // challenge was answered.
  if (prepared.digest_answer) add(HttpHeader{"Authorization", *prepared.digest_answer});
  request.body = prepared.body;
  return request;
}

asio::awaitable<void> wait_before_retry(PreparedRequest* prepared, const engine::NodeContext* ctx) {
  // Raised before the log line, so the first wait of three reads 1/3.
  prepared->retries_made += 1;
  engine::panel_log(*ctx, "warn",
                    fmt::format("HTTP retry {}/{} tra {}s", prepared->retries_made, prepared->retry_count,
                                prepared->retry_delay_seconds));
  // The cap applies to the sleep alone; the log shows the delay as configured.
  const std::uint64_t seconds = std::min(prepared->retry_delay_seconds, kLongestRetryDelaySeconds);
  auto sleeping = runtime::sleep_for(std::chrono::seconds(seconds));
  co_await std::move(sleeping);
}

}  // namespace

json::Json row_as_json_object(const plan::Row& row) { return plan::row_to_json_ordered(row); }

asio::awaitable<Result<PreparedRequest>> prepare_http_request(std::optional<std::string> url_override,
                                                              QueryPairs extra_query, const plan::NodeSpec* spec,
                                                              plan::Row param) {
  PreparedRequest prepared;
  // Upper case is settled here because the body rule below compares the method with upper-case
  // names.
  prepared.method = text::to_upper(plan::read_prop_text(*spec, "method", "GET"));
  // A URL named by the answer before (the next page) is used as given: it carries its query.
  const bool url_as_given = url_override.has_value();
  prepared.url = url_as_given ? std::move(*url_override)
                              : expand_row_template(plan::read_prop_text(*spec, "url", ""), param, TemplatePlace::url);

  auto preparing_auth = connectors::prepare_request_auth(spec);
  Result<connectors::RequestAuth> auth = co_await std::move(preparing_auth);
  if (!auth) co_return std::move(auth).take_error();

  // A URL given by the caller gets neither the credential's query pair, nor the configured pairs,
  // nor the extra ones. Credentials carried in headers are still added below.
  if (!url_as_given) {
    if (auth->query_pair) prepared.query_pairs.push_back(std::move(*auth->query_pair));
    // The template is expanded first and parsed afterwards, so the row's values must leave valid
    // JSON; if they do not, no configured pair is added.
    for (auto& pair : json_object_members(
             expand_row_template(plan::read_prop_text(*spec, "queryParams", "{}"), param, TemplatePlace::json)))
      prepared.query_pairs.push_back(std::move(pair));
    // The caller's pairs, such as the page number, come after the configured ones.
    for (auto& pair : extra_query) prepared.query_pairs.push_back(std::move(pair));
  }

  prepared.headers.push_back(HttpHeader{"Accept", std::string(kAcceptValue)});
  for (HttpHeader& h : auth->headers) prepared.headers.push_back(std::move(h));
  for (auto& [name, value] :
       json_object_members(expand_row_template(plan::read_prop_text(*spec, "headers", "{}"), param, TemplatePlace::json)))
    prepared.headers.push_back(HttpHeader{std::move(name), std::move(value)});
  // A mapping that does not parse or is not an object is ignored, and the request goes on without
  // mapped headers.
  Result<json::Json> mapping = json::parse(plan::read_prop_text(*spec, "inputHeaderMapping", "{}"));
  if (mapping && mapping->is_object()) {
    for (const auto& [field, header] : mapping->items()) {
      const plan::Value* v = plan::get_row_field(param, field);
      // A field missing from the row adds no header, rather than one with an empty value.
      if (v == nullptr) continue;
      prepared.headers.push_back(
          HttpHeader{header.is_string() ? header.get<std::string>() : std::string(), plan::value_to_text(*v)});
    }
  }
  // A line break in a value would start a header of its own: the call is refused, not sent
  // without the header.
  for (const HttpHeader& h : prepared.headers) {
    // The length is given because the set contains a NUL, at which a plain literal would be cut
    // short.
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      co_return make_error(
          fmt::format("HTTP header '{}': its value holds a line break or NUL", text::lossy_utf8(h.name)));
  }

  // For other methods the body settings are not used and the request has no body.
  if (prepared.method == "POST" || prepared.method == "PUT" || prepared.method == "PATCH") {
    // The default depends on the row: one with fields is sent as JSON, an empty one falls back to
    // the configured body.
    const std::string mode = plan::read_prop_text(*spec, "inputBodyMode", param.size() > 0 ? "json" : "none");
    if (mode == "raw") {
      prepared.body = field_text(param, plan::read_prop_text(*spec, "inputRawField", ""));
      prepared.body_content_type = plan::read_prop_text(*spec, "inputRawContentType", "text/plain");
    } else if (mode == "binary") {
      const std::string field = plan::read_prop_text(*spec, "inputBinaryField", "content");
      // Surrounding whitespace, such as a final newline in the field, is removed before the strict
      // decoding.
      const std::string encoded(text::trim(field_text(param, field)));
      std::optional<std::string> bytes = base64::decode_strict(encoded);
      if (!bytes)
        co_return make_error(fmt::format("body binary: invalid base64 in field '{}': {}", field,
                                         base64::strict_refusal_reason(encoded)));
      prepared.body = std::move(*bytes);
      prepared.body_content_type = plan::read_prop_text(*spec, "inputBinaryContentType", "application/octet-stream");
    } else if (mode == "none") {
      const std::string body = plan::read_prop_text(*spec, "body", "");
      // An empty body sets no content type either, so no Content-Type header is added for it.
      if (!body.empty()) {
        prepared.body_content_type = plan::read_prop_text(*spec, "contentType", "application/json");
        // The body is written for the type it goes out as: a configured Content-Type wins.
        const std::optional<std::string> sent_type = connectors::find_header(prepared.headers, "Content-Type");
        prepared.body = expand_row_template(body, param, body_template_place(sent_type.value_or(*prepared.body_content_type)));
      }
    } else if (mode == "json") {
      const std::string body_template = plan::read_prop_text(*spec, "inputBodyTemplate", "");
      // Without a template the whole parameter row is the body, as a compact JSON object.
      prepared.body = body_template.empty() ? json::to_compact(row_as_json_object(param))
                                            : expand_row_template(body_template, param, TemplatePlace::json);
      prepared.body_content_type = "application/json";
    }
  }
  // Added last and only if absent, so a Content-Type from the settings or the header mapping is
  // kept.
  if (prepared.body_content_type && !lists_header(prepared.headers, "Content-Type"))
    prepared.headers.push_back(HttpHeader{"Content-Type", *prepared.body_content_type});

  if (!connectors::is_valid_method(prepared.method))
    co_return make_error(fmt::format("invalid HTTP method: {}", prepared.method));

  const json::Json* retry_count = plan::get_prop(*spec, "retryCount");
  const std::optional<std::uint64_t> count = retry_count ? plan::json_as_unsigned(*retry_count) : std::nullopt;
  // A missing or unreadable count means no retries: the request is sent once and a failure is
  // final.
  prepared.retry_count = static_cast<std::uint32_t>(count.value_or(0));
  const json::Json* retry_delay = plan::get_prop(*spec, "retryDelay");
  prepared.retry_delay_seconds = (retry_delay ? plan::json_as_unsigned(*retry_delay) : std::nullopt).value_or(5);
  prepared.retry_codes = parse_retry_codes(plan::read_prop_text(*spec, "retryCodes", "429,503,504"));
  prepared.digest = auth->digest;
  co_return prepared;
}

asio::awaitable<Result<HttpExchange>> exchange_http_request(std::optional<std::string> url_override,
                                                           QueryPairs extra_query, const plan::NodeSpec* spec,
                                                           connectors::HttpClient* client, plan::Row param,
                                                           const engine::NodeContext* ctx) {
  auto preparing = prepare_http_request(std::move(url_override), std::move(extra_query), spec, std::move(param));
  // Done once, before the loop, so retries repeat the same expanded URL, headers and body.
  Result<PreparedRequest> prepared_or = co_await std::move(preparing);
  if (!prepared_or) co_return std::move(prepared_or).take_error();
  PreparedRequest prepared = std::move(prepared_or).value();
  // Placed outside the loop so that a retried request warns once.
  if (plan::read_prop_text(*spec, "authType", "none") == "basic")
    if (auto host = connectors::plain_http_host(prepared.url))
      connectors::warn_cleartext_password(ctx->source, "HTTP basic", *host);

  while (true) {
    // Started anew for each attempt: the latency of the kept answer leaves out earlier attempts
    // and the waits between them.
    const auto attempt_start = std::chrono::steady_clock::now();
    connectors::HttpRequest request = attempt_request(prepared);
    // Copied before the request is moved into the client; the digest answer and the returned
    // exchange both need the URL as sent.
    const std::string target = request.url;
    auto sending = client->send(std::move(request));
    Result<connectors::HttpResponse> answer = co_await std::move(sending);
    const auto latency =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - attempt_start);
    if (!answer) {
      prepared.last_failure = answer.error();
      // A request that got no answer is retried whatever retryCodes says, since there is no status
      // to compare.
      if (prepared.retries_made < prepared.retry_count) {
        auto waiting = wait_before_retry(&prepared, ctx);
        co_await std::move(waiting);
        continue;
      }
      // The first send is not a retry, so a count of 2 reports 3 attempts. Resends after a digest
      // challenge or a token renewal are not included.
      co_return make_error(fmt::format("HTTP failed after {} attempts: {}",
                                       static_cast<std::uint64_t>(prepared.retry_count) + 1, prepared.last_failure));
    }
    const std::uint16_t status = answer->status;
    // Answered at once and without using up a retry. The stored answer keeps a second 401 from
    // entering here again, which would otherwise loop on wrong credentials.
    if (status == 401 && prepared.digest && !prepared.digest_answer) {
      const std::optional<std::string> challenge = connectors::find_header(answer->headers, "WWW-Authenticate");
      // The answer signs the request target as sent, query pairs included.
      std::optional<std::string> digest_answer =
          challenge ? connectors::build_digest_authorization(*spec, prepared.method, target, *challenge)
                    : std::nullopt;
      if (digest_answer) {
        prepared.digest_answer = std::move(digest_answer);
        continue;
      }
    }
    if (status == 401 && !prepared.renewal_tried) {
      auto renewing = connectors::renew_token_after_401(spec);
      std::optional<Result<std::string>> renewed = co_await std::move(renewing);
      // No result means no renewal took place, and the 401 is handled like another status. A
      // result, good or bad, uses up the single try.
      if (renewed) {
        prepared.renewal_tried = true;
        if (*renewed) {
          // The old credential is removed first, whatever the case of its name; otherwise the
          // refused token would be sent beside the new one.
          std::erase_if(prepared.headers,
                        [](const HttpHeader& h) { return text::iequals_ascii(h.name, "Authorization"); });
          prepared.headers.push_back(HttpHeader{"Authorization", "Bearer " + renewed->value()});
          engine::panel_log(*ctx, "info", "OAuth2: token renewed after HTTP 401");
          continue;
        }
        // After a failed renewal the 401 goes on to the retry rule below, so it is tried again if
        // retryCodes lists it.
        engine::panel_log(*ctx, "warn", renewed->error());
      }
    }
    // When the retries are used up, a listed status is returned as an answer and not as an error.
    // With a count of 2 and a steady 503, the request is sent three times and the third 503 is
    // kept.
    if (prepared.retries_made < prepared.retry_count &&
        std::find(prepared.retry_codes.begin(), prepared.retry_codes.end(), status) != prepared.retry_codes.end()) {
      prepared.last_failure = fmt::format("HTTP {}", status);
      auto waiting = wait_before_retry(&prepared, ctx);
      co_await std::move(waiting);
      continue;
    }
    // A status outside 2xx is logged but does not fail the exchange; the answer still goes to the
    // caller.
    if (status < 200 || status > 299)
      engine::panel_log(*ctx, "warn",
                        fmt::format("HTTP {} {} -> {}", prepared.method, url_for_messages(prepared.url), status));
    // The URL here is the one sent, query pairs included, unlike the shortened form in the log
    // line above.
    HttpExchange exchange{.response = std::move(answer).value(),
                          .latency_ms = static_cast<std::uint64_t>(latency.count()),
                          .url = target};
    co_return exchange;
  }
}

asio::awaitable<Result<std::vector<plan::Row>>> send_http_source_request(std::optional<std::string> url_override,
                                                                         QueryPairs extra_query,
                                                                         const plan::NodeSpec* spec,
                                                                         connectors::HttpClient* client,
                                                                         plan::Row param,
                                                                         const engine::NodeContext* ctx) {
  auto exchanging = exchange_http_request(std::move(url_override), std::move(extra_query), spec, client,
                                          std::move(param), ctx);
  Result<HttpExchange> exchange = co_await std::move(exchanging);
  // Fails just when no answer was obtained or the request could not be prepared.
  if (!exchange) co_return std::move(exchange).take_error();
  co_return http_exchange_rows(*spec, *exchange);
}

Result<std::vector<plan::Row>> http_exchange_rows(const plan::NodeSpec& spec, const HttpExchange& exchange) {
  // The latency is passed in because it belongs to the exchange and is not part of the response
  // itself.
  const connectors::ResponseMeta meta = connectors::make_response_meta(exchange.response, exchange.latency_ms);
  return connectors::build_response_rows(spec, exchange.response, meta);
}

}  // namespace velmora::nodes::http_common
