#pragma once
// The credentials of the HTTP nodes' requests, chosen by the setting `authType`: none, basic,
// bearer, api_key, digest (answered after the server's challenge), oauth2_ac (a configured
// access token, renewed with its refresh token after HTTP 401) and oauth2_cc (client
// credentials, fetched and cached until shortly before they expire).
//
// The two token caches are process-wide, each behind its own lock held only for a lookup,
// a removal or an insertion, never across a request: nodes with the same token endpoint and
// client (and, for client credentials, the same scope and audience) share their tokens.
// Token requests use a client of their own with default options, never the node's, and are
// not retried.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "connectors/http_client.h"
#include "plan/node_spec.h"

namespace velmora::connectors {

// What one call's requests carry before any challenge: headers in order, the api-key query
// pair (placed first among the query pairs), and whether a Digest challenge is to be answered.
struct RequestAuth {
  HttpHeaders headers;
  std::optional<std::pair<std::string, std::string>> query_pair;
  bool digest = false;
};

// Fails with "authType '{}' not recognized", or with the oauth2_cc token failure.
asio::awaitable<Result<RequestAuth>> prepare_request_auth(const plan::NodeSpec* spec);

// "Basic " and the base64 of "user:password".
std::string basic_credentials(std::string_view user, std::string_view password);

// "{oauth2TokenUrl}::{oauth2ClientId}::{oauth2RefreshToken}"
std::string oauth2_ac_cache_key(const plan::NodeSpec& spec);
// The refreshed token cached under that key, else `oauth2AccessToken` (possibly empty).
std::string current_oauth2_ac_token(const plan::NodeSpec& spec);
// The cached client-credentials token while it lives, else a new one from the token endpoint.
asio::awaitable<Result<std::string>> fetch_oauth2_cc_token(const plan::NodeSpec* spec);
// A new access token for the configured refresh token (or the one the endpoint last gave in
// its place), cached for every later call.
asio::awaitable<Result<std::string>> refresh_oauth2_ac_token(const plan::NodeSpec* spec);
// After HTTP 401: nothing when the mode renews no token; else the new token or why there is
// none.
asio::awaitable<std::optional<Result<std::string>>> renew_token_after_401(const plan::NodeSpec* spec);

// The Authorization value answering a Digest challenge (the first WWW-Authenticate value of
// the 401 answer) for the method and the URL as sent, query included; nothing when the
// challenge cannot be answered.
std::optional<std::string> build_digest_authorization(const plan::NodeSpec& spec, std::string_view method,
                                                      std::string_view url, std::string_view challenge);

// Empties both token caches (tests start from none).
void clear_oauth2_token_caches();

}  // namespace velmora::connectors
