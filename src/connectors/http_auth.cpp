/*
 * Turns a node's auth settings into request credentials and keeps the OAuth2 tokens that nodes
 * share. prepare_request_auth picks the scheme before a request; renew_token_after_401 replaces a
 * refused OAuth2 token, and build_digest_authorization computes the reply once a challenge is
 * known. Both OAuth2 grants go through request_token, which posts a form and checks the answer,
 * while their callers store the token in one of two caches. No function holds both cache locks at
 * once. The coroutines take the node by pointer, so it must outlive the awaited call.
 */
#include "connectors/http_auth.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/digest.h"
#include "base/json.h"
#include "base/secrets.h"
#include "base/text.h"
#include "base/uuid.h"

namespace velmora::connectors {
namespace {

using TokenClock = std::chrono::steady_clock;

// Both maps use the key of oauth2_ac_cache_key. Entries carry no expiry: an access token stays
// until a refresh overwrites it or the caches are cleared.
struct RefreshedTokenCache {
  std::mutex lock;
  std::map<std::string, std::string> tokens;
  // The refresh token a token endpoint gave in place of the configured one: an endpoint that
  // rotates its refresh tokens takes only the newest.
  std::map<std::string, std::string> rotated_refresh_tokens;
};

struct ClientTokenEntry {
  std::string token;
  TokenClock::time_point expires;
};

struct ClientTokenCache {
  std::mutex lock;
  std::map<std::string, ClientTokenEntry> entries;
};

RefreshedTokenCache& refreshed_tokens() {
  static RefreshedTokenCache cache;
  return cache;
}

ClientTokenCache& client_tokens() {
  static ClientTokenCache cache;
  return cache;
}

std::string auth_prop(const plan::NodeSpec& spec, std::string_view name, std::string_view fallback = "") {
  return plan::read_prop_text(spec, name, fallback);
}

std::string refresh_token_prop(const plan::NodeSpec& spec) { return auth_prop(spec, "oauth2RefreshToken"); }

// A token is granted for a scope and an audience: a node asking for another scope must not
// use it.
std::string client_cache_key(const plan::NodeSpec& spec) {
  // The same four settings must give the same key in fetch_oauth2_cc_token and
  // renew_token_after_401, or the removal after a 401 would miss the entry.
  return fmt::format("{}::{}::{}::{}", auth_prop(spec, "oauth2TokenUrl"), auth_prop(spec, "oauth2ClientId"),
                     auth_prop(spec, "oauth2Scope"), auth_prop(spec, "oauth2Audience"));
}

using FormFields = std::vector<std::pair<std::string, std::string>>;

// Failure texts of the two token requests, told apart by their prefix.
struct TokenTexts {
  std::string_view request_failed;  // "{prefix}: request failed: {}" and so on
  std::string_view status;
  std::string_view not_json;
  std::string_view missing;
};

// Static storage matters: request_token gets a pointer to one of these sets and still reads it
// after it has been suspended.
constexpr TokenTexts kClientCredentialTexts{"OAuth2 CC: token request failed: {}", "OAuth2 CC: token HTTP {}",
                                            "OAuth2 CC: non-JSON response: {}", "OAuth2 CC: 'access_token' missing"};
constexpr TokenTexts kRefreshTexts{"OAuth2 refresh: request failed: {}", "OAuth2 refresh: token HTTP {}",
                                   "OAuth2 refresh: non-JSON response: {}", "OAuth2 refresh: 'access_token' missing"};

// POSTs the form to the token endpoint with a client of its own and returns the answer
// document, checked for a string access_token.
asio::awaitable<Result<json::Json>> request_token(std::string url, FormFields form, HttpHeaders headers,
                                                  const TokenTexts* texts) {
  HttpClient client;
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = form_urlencode_pairs(form);
  auto sending = client.send(std::move(request));
  Result<HttpResponse> answer = co_await std::move(sending);
  if (!answer) co_return make_error(fmt::format(fmt::runtime(texts->request_failed), answer.error()));
  if (answer->status < 200 || answer->status > 299)
    co_return make_error(fmt::format(fmt::runtime(texts->status), answer->status));
  Result<json::Json> document = json::parse(answer->body);
  if (!document) co_return make_error(fmt::format(fmt::runtime(texts->not_json), document.error()));
  const json::Json& doc = *document;
  // Tested from left to right, so the key is looked up only in an object that has it. Callers rely
  // on this and read access_token without checking again.
  if (!doc.is_object() || !doc.contains("access_token") || !doc["access_token"].is_string())
    co_return make_error(std::string(texts->missing));
  secrets::register_secret(doc["access_token"].get_ref<const std::string&>());
  co_return std::move(document).value();
}

// expires_in as a whole number of seconds, less a safety margin; any other form gets the
// usual hour less the margin.
TokenClock::duration client_token_lifetime(const json::Json& doc) {
  const auto it = doc.find("expires_in");
  if (it != doc.end()) {
    if (it->is_number_unsigned()) {
      const std::uint64_t n = it->get<std::uint64_t>();
      // 3600 gives 3570 seconds and 32 gives 2; from 31 down to 0 the result is 1, so the
      // subtraction can neither wrap round nor give a lifetime of zero.
      return std::chrono::seconds(n > 31 ? n - 30 : 1);
    }
    if (it->is_number_integer()) {
      const std::int64_t n = it->get<std::int64_t>();
      // A negative number falls through to the default of 3570 seconds, as does a string such as
      // "3600" or a fraction.
      if (n >= 0) return std::chrono::seconds(n > 31 ? n - 30 : 1);
    }
  }
  return std::chrono::seconds(3570);
}

std::string_view strip_digest_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// The request target the Digest answer signs: the URL's path and query, as sent.
std::string digest_uri(std::string_view url) {
  // A fragment is never sent to the server, so it must not enter the hash. Without '#', find gives
  // npos and substr keeps the whole URL.
  url = url.substr(0, url.find('#'));
  const std::size_t scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) {
    const std::size_t slash = url.find('/', scheme_end + 3);
    // For a host followed by /a?x=1 the result is "/a?x=1"; for a bare host it is "/".
    return slash == std::string_view::npos ? std::string("/") : std::string(url.substr(slash));
  }
  if (url.starts_with('/')) return std::string(url);
  return fmt::format("/{}", url);
}

// The digest function the challenge names: MD5 or SHA-256, each with its session variant.
struct DigestAlgorithm {
  std::string (*hash)(std::string_view);
  bool session;
};

std::optional<DigestAlgorithm> digest_algorithm(std::string_view name) {
  if (text::iequals_ascii(name, "MD5")) return DigestAlgorithm{digest::md5_hex, false};
  if (text::iequals_ascii(name, "MD5-sess")) return DigestAlgorithm{digest::md5_hex, true};
  if (text::iequals_ascii(name, "SHA-256")) return DigestAlgorithm{digest::sha256_hex, false};
  if (text::iequals_ascii(name, "SHA-256-sess")) return DigestAlgorithm{digest::sha256_hex, true};
  return std::nullopt;
}

}  // namespace

std::string basic_credentials(std::string_view user, std::string_view password) {
  return "Basic " + base64::encode(fmt::format("{}:{}", user, password));
}

// Built from the configured refresh token, not from a rotated one, so the key stays the same
// however often the endpoint hands out a new refresh token.
std::string oauth2_ac_cache_key(const plan::NodeSpec& spec) {
  return fmt::format("{}::{}::{}", auth_prop(spec, "oauth2TokenUrl"), auth_prop(spec, "oauth2ClientId"),
                     refresh_token_prop(spec));
}

// Makes no request and no expiry check: a stale token shows itself by a 401, after which
// renew_token_after_401 puts a new one under the same key.
std::string current_oauth2_ac_token(const plan::NodeSpec& spec) {
  const std::string key = oauth2_ac_cache_key(spec);
  {
    RefreshedTokenCache& cache = refreshed_tokens();
    std::lock_guard<std::mutex> held(cache.lock);
    const auto it = cache.tokens.find(key);
    if (it != cache.tokens.end()) return it->second;
  }
  return auth_prop(spec, "oauth2AccessToken");
}

// Two calls that find no live entry at the same time each request a token, and the one that
// finishes last leaves its token in the cache.
asio::awaitable<Result<std::string>> fetch_oauth2_cc_token(const plan::NodeSpec* spec) {
  const std::string token_url = auth_prop(*spec, "oauth2TokenUrl");
  const std::string client_id = auth_prop(*spec, "oauth2ClientId");
  const std::string key = client_cache_key(*spec);
  {
    // This block ends before the first co_await: a mutex held across a suspension could block
    // other callers and be released on a different thread from the one that locked it.
    ClientTokenCache& cache = client_tokens();
    std::lock_guard<std::mutex> held(cache.lock);
    const auto it = cache.entries.find(key);
    if (it != cache.entries.end() && TokenClock::now() < it->second.expires) co_return it->second.token;
  }
  const std::string secret = auth_prop(*spec, "oauth2ClientSecret");
  // Any value other than "basic" puts the credentials into the form; they are sent in the header
  // or in the body, not in both.
  const bool basic = auth_prop(*spec, "oauth2ClientAuth", "body") == "basic";
  const std::string scope = auth_prop(*spec, "oauth2Scope");
  const std::string audience = auth_prop(*spec, "oauth2Audience");
  FormFields form{{"grant_type", "client_credentials"}};
  if (!basic) {
    form.emplace_back("client_id", client_id);
    form.emplace_back("client_secret", secret);
  }
  if (!scope.empty()) form.emplace_back("scope", scope);
  if (!audience.empty()) form.emplace_back("audience", audience);
  HttpHeaders headers;
  if (basic) headers.push_back({"Authorization", basic_credentials(client_id, secret)});
  auto requesting = request_token(token_url, std::move(form), std::move(headers), &kClientCredentialTexts);
  Result<json::Json> doc = co_await std::move(requesting);
  if (!doc) co_return std::move(doc).take_error();
  std::string token = (*doc)["access_token"].get<std::string>();
  // Counted from the arrival of the answer; the margin taken off in client_token_lifetime has to
  // cover the time the answer was under way.
  const TokenClock::time_point expires = TokenClock::now() + client_token_lifetime(*doc);
  {
    ClientTokenCache& cache = client_tokens();
    std::lock_guard<std::mutex> held(cache.lock);
    cache.entries[key] = ClientTokenEntry{token, expires};
  }
  co_return token;
}

asio::awaitable<Result<std::string>> refresh_oauth2_ac_token(const plan::NodeSpec* spec) {
  const std::string client_id = auth_prop(*spec, "oauth2ClientId");
  const std::string secret = auth_prop(*spec, "oauth2ClientSecret");
  const std::string key = oauth2_ac_cache_key(*spec);
  std::string refresh_token = refresh_token_prop(*spec);
  {
    RefreshedTokenCache& cache = refreshed_tokens();
    std::lock_guard<std::mutex> held(cache.lock);
    const auto it = cache.rotated_refresh_tokens.find(key);
    if (it != cache.rotated_refresh_tokens.end()) refresh_token = it->second;
  }
  FormFields form{{"grant_type", "refresh_token"}, {"refresh_token", std::move(refresh_token)}};
  // The client's id and secret travel in the form when set, whatever `oauth2ClientAuth` says; that
  // setting is read only for client credentials.
  if (!client_id.empty()) form.emplace_back("client_id", client_id);
  if (!secret.empty()) form.emplace_back("client_secret", secret);
  auto requesting = request_token(auth_prop(*spec, "oauth2TokenUrl"), std::move(form), {}, &kRefreshTexts);
  Result<json::Json> doc = co_await std::move(requesting);
  if (!doc) co_return std::move(doc).take_error();
  std::string token = (*doc)["access_token"].get<std::string>();
  std::optional<std::string> rotated;
  // An answer need not bring a new refresh token. Without one, or with an empty or non-string one,
  // the token used so far serves the next refresh too.
  if (const auto it = doc->find("refresh_token"); it != doc->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    rotated = it->get<std::string>();
    secrets::register_secret(*rotated);
  }
  {
    RefreshedTokenCache& cache = refreshed_tokens();
    std::lock_guard<std::mutex> held(cache.lock);
    // Both values change under one lock, so no other call sees the new access token beside the
    // superseded refresh token.
    cache.tokens[key] = token;
    if (rotated) cache.rotated_refresh_tokens[key] = std::move(*rotated);
  }
  co_return token;
}

// The outer optional and the inner result answer different questions: empty means that no renewal
// was tried, an error that one was tried and failed.
asio::awaitable<std::optional<Result<std::string>>> renew_token_after_401(const plan::NodeSpec* spec) {
  const std::string auth_type = auth_prop(*spec, "authType", "none");
  if (auth_type == "oauth2_cc") {
    // Only the exact text "false" switches renewal off.
    if (auth_prop(*spec, "oauth2AutoRefresh", "true") == "false") co_return std::nullopt;
    const std::string key = client_cache_key(*spec);
    {
      ClientTokenCache& cache = client_tokens();
      std::lock_guard<std::mutex> held(cache.lock);
      // Without this removal the fetch below could find the refused token, still unexpired, and
      // return it again.
      cache.entries.erase(key);
    }
    auto fetching = fetch_oauth2_cc_token(spec);
    Result<std::string> token = co_await std::move(fetching);
    co_return std::optional<Result<std::string>>(std::move(token));
  }
  if (auth_type == "oauth2_ac") {
    // A refresh needs both the token and the endpoint; if either is empty, nothing is sent.
    if (refresh_token_prop(*spec).empty() || auth_prop(*spec, "oauth2TokenUrl").empty()) co_return std::nullopt;
    auto refreshing = refresh_oauth2_ac_token(spec);
    Result<std::string> token = co_await std::move(refreshing);
    co_return std::optional<Result<std::string>>(std::move(token));
  }
  co_return std::nullopt;
}

asio::awaitable<Result<RequestAuth>> prepare_request_auth(const plan::NodeSpec* spec) {
  const std::string auth_type = auth_prop(*spec, "authType", "none");
  RequestAuth auth;
  if (auth_type == "none") {
  } else if (auth_type == "basic") {
    auth.headers.push_back({"Authorization", basic_credentials(auth_prop(*spec, "username"), auth_prop(*spec, "password"))});
  } else if (auth_type == "bearer") {
    auth.headers.push_back({"Authorization", "Bearer " + auth_prop(*spec, "bearerToken")});
  } else if (auth_type == "api_key") {
    std::string name = auth_prop(*spec, "apiKeyName", "api_key");
    std::string value = auth_prop(*spec, "apiKeyValue");
    if (auth_prop(*spec, "apiKeyIn", "header") == "query") {
      auth.query_pair.emplace(std::move(name), std::move(value));
    } else {
      auth.headers.push_back({std::move(name), std::move(value)});
    }
  } else if (auth_type == "digest") {
    // No credentials yet: the reply needs the server's nonce, so build_digest_authorization makes
    // it once the challenge is there.
    auth.digest = true;
  } else if (auth_type == "oauth2_ac") {
    auth.headers.push_back({"Authorization", "Bearer " + current_oauth2_ac_token(*spec)});
  } else if (auth_type == "oauth2_cc") {
    auto fetching = fetch_oauth2_cc_token(spec);
    Result<std::string> token = co_await std::move(fetching);
    if (!token) co_return std::move(token).take_error();
    auth.headers.push_back({"Authorization", "Bearer " + *token});
  } else {
    co_return make_error(fmt::format("authType '{}' not recognized", auth_type));
  }
  co_return auth;
}

std::optional<std::string> build_digest_authorization(const plan::NodeSpec& spec, std::string_view method,
                                                      std::string_view url, std::string_view challenge) {
  // Parts of the challenge are copied into the reply header, so control characters other than tab
  // and non-ASCII bytes are refused up front.
  if (!is_visible_header_text(challenge)) return std::nullopt;
  const std::string_view trimmed = text::trim(challenge);
  if (trimmed.size() < 6 || !text::iequals_ascii(trimmed.substr(0, 6), "digest")) return std::nullopt;

  std::map<std::string, std::string> params;
  std::string_view rest = trimmed.substr(6);
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = text::trim(rest.substr(0, comma));
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      // Split at the first '=' only: nonce="abc==" yields abc==, with its own equals signs intact.
      // Names are lower-cased for the lookups below, and a repeated name keeps its last value.
      params[text::ascii_lower(text::trim(piece.substr(0, eq)))] =
          std::string(strip_digest_quotes(text::trim(piece.substr(eq + 1))));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  const auto param = [&](const char* name) -> std::optional<std::string> {
    const auto it = params.find(name);
    if (it == params.end()) return std::nullopt;
    return it->second;
  };
  const std::string realm = param("realm").value_or("");
  const std::string nonce = param("nonce").value_or("");
  const std::optional<std::string> opaque = param("opaque");
  // A challenge that leaves the algorithm out counts as MD5, and the reply then names MD5. An
  // empty value also hashes with MD5, but the reply omits the parameter.
  const std::string algorithm_name = param("algorithm").value_or("MD5");
  // Decides both the hash formula and the reply's fields; the two must agree or the server
  // computes another response.
  bool qop_auth = false;
  if (const std::optional<std::string> qop = param("qop")) {
    for (const std::string& option : text::split_comma_list(*qop))
      if (option == "auth") qop_auth = true;
  }
  // Hashing with one function while naming another can never be accepted: a challenge for an
  // algorithm not known here goes unanswered.
  const std::optional<DigestAlgorithm> algorithm =
      digest_algorithm(algorithm_name.empty() ? std::string_view("MD5") : std::string_view(algorithm_name));
  if (!algorithm) return std::nullopt;

  const std::string user = auth_prop(spec, "username");
  const std::string password = auth_prop(spec, "password");
  const std::string uri = digest_uri(url);
  // The client nonce guards against chosen-plaintext replies only when nobody can predict it.
  const std::string cnonce = ids::random_hex(32);
  // No count is kept between calls: each reply has a fresh client nonce and claims the first use
  // of the server's nonce.
  const std::string nc = "00000001";

  // The user's digest comes first, then the request's, then both are joined with the nonce. The
  // server repeats the same steps, so order and colons are fixed.
  std::string ha1 = algorithm->hash(fmt::format("{}:{}:{}", user, realm, password));
  if (algorithm->session) ha1 = algorithm->hash(fmt::format("{}:{}:{}", ha1, nonce, cnonce));
  const std::string ha2 = algorithm->hash(fmt::format("{}:{}", text::to_upper(method), uri));
  const std::string response = qop_auth ? algorithm->hash(fmt::format("{}:{}:{}:{}:auth:{}", ha1, nonce, nc, cnonce, ha2))
                                        : algorithm->hash(fmt::format("{}:{}:{}", ha1, nonce, ha2));

  std::string value = fmt::format(R"(Digest username="{}", realm="{}", nonce="{}", uri="{}", response="{}")", user,
                                  realm, nonce, uri, response);
  if (!algorithm_name.empty()) value += fmt::format(", algorithm={}", algorithm_name);
  if (qop_auth) value += fmt::format(R"(, qop=auth, nc={}, cnonce="{}")", nc, cnonce);
  if (opaque) value += fmt::format(R"(, opaque="{}")", *opaque);
  return value;
}

// The locks are taken one after the other, never together, so no lock order has to be kept. A
// token request under way is not stopped and can store its token after the clearing.
void clear_oauth2_token_caches() {
  {
    RefreshedTokenCache& cache = refreshed_tokens();
    std::lock_guard<std::mutex> held(cache.lock);
    cache.tokens.clear();
    cache.rotated_refresh_tokens.clear();
  }
  ClientTokenCache& cache = client_tokens();
  std::lock_guard<std::mutex> held(cache.lock);
  cache.entries.clear();
}

}  // namespace velmora::connectors
