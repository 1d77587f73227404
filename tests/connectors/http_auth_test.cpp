// Credentials of the HTTP nodes: the modes, the Digest answer (its parts, the signed target,
// the algorithms), and the OAuth2 token requests with their process-wide caches against a
// loopback token endpoint.
#include "connectors/http_auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/digest.h"
#include "base/secrets.h"
#include "runtime/runtime.h"
#include "support/eventually.h"
#include "support/loopback_http_server.h"
#include "support/node_props.h"
#include "support/scoped_env.h"

namespace velmora::connectors::test {
namespace {

using json::Json;
using ::testing::Contains;
using ::testing::HasSubstr;
using velmora::test::LoopbackHttpServer;
using velmora::test::run_bounded;
using velmora::test::spec_of;

// Offers neither qop nor an algorithm. The answer then has no random part, which lets the test
// compare it as a whole, and it names MD5 as the algorithm.
constexpr std::string_view kRfcChallenge =
    R"(Digest realm="testrealm@host.com", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", opaque="5ccc069c403ebaf9f0171e9517f40e41")";

// Digest settings whose members can be added to or replaced through extra, since update overwrites
// equal keys.
Json mufasa(Json extra = Json::object()) {
  Json props{{"authType", "digest"}, {"username", "Mufasa"}, {"password", "Circle Of Life"}};
  props.update(extra);
  return props;
}

// Each row turns one authType into headers, a query pair or the digest flag. "dTpwOnc=" is Base64
// for "u:p:w", so a colon in the password passes through unchanged. A missing bearer token still
// yields the header, with nothing after "Bearer ". The place of an API key is compared exactly:
// "Query" is not "query", so the key goes into a header.
TEST(HttpAuthModes, HeadersAndQueryPairOfEachMode) {
  runtime::Runtime rt(1);
  struct Case {
    Json props;
    HttpHeaders headers;
    std::optional<std::pair<std::string, std::string>> query;
    // Digest mode can only set this flag in advance, because its header depends on a challenge the
    // server has not sent yet.
    bool digest = false;
  } cases[] = {
      {Json::object(), {}, std::nullopt},
      {{{"authType", "basic"}, {"username", "u"}, {"password", "p:w"}}, {{"Authorization", "Basic dTpwOnc="}}, std::nullopt},
      {{{"authType", "bearer"}}, {{"Authorization", "Bearer "}}, std::nullopt},
      {{{"authType", "api_key"}, {"apiKeyValue", "k1"}}, {{"api_key", "k1"}}, std::nullopt},
      {{{"authType", "api_key"}, {"apiKeyName", "X-Key"}, {"apiKeyValue", "k1"}, {"apiKeyIn", "Query"}},
       {{"X-Key", "k1"}},
       std::nullopt},
      {{{"authType", "api_key"}, {"apiKeyName", "key"}, {"apiKeyValue", "k1"}, {"apiKeyIn", "query"}},
       {},
       std::make_pair(std::string("key"), std::string("k1"))},
      {{{"authType", "digest"}}, {}, std::nullopt, true},
      {{{"authType", "oauth2_ac"}, {"oauth2AccessToken", "at-1"}}, {{"Authorization", "Bearer at-1"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    const plan::NodeSpec spec = spec_of(c.props);
    // The coroutine receives a pointer, so the spec has to outlive the run; a local variable in
    // the loop body does.
    auto auth = run_bounded(rt, prepare_request_auth(&spec));
    ASSERT_TRUE(auth) << c.props.dump() << ": " << auth.error();
    EXPECT_EQ(auth->headers, c.headers) << c.props.dump();
    EXPECT_EQ(auth->query_pair, c.query) << c.props.dump();
    EXPECT_EQ(auth->digest, c.digest) << c.props.dump();
  }
  // Mode names are case-sensitive, and an unknown one is an error rather than a request without
  // credentials.
  const plan::NodeSpec capital = spec_of({{"authType", "Basic"}});
  auto refused = run_bounded(rt, prepare_request_auth(&capital));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "authType 'Basic' not recognized");
}

TEST(HttpDigestAnswer, AnswersTheChallengeWithEveryPart) {
  // Without qop the answer is fixed: RFC 2617's example values, hashed with MD5 and SHA-256.
  const plan::NodeSpec spec = spec_of(mufasa());
  // The method is given in lower case but is hashed as "GET". Scheme, host and port are removed
  // from the URL, so just "/dir/index.html" is signed.
  EXPECT_EQ(build_digest_authorization(spec, "get", "http://h:8080/dir/index.html", kRfcChallenge),
            R"(Digest username="Mufasa", realm="testrealm@host.com", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", )"
            R"(uri="/dir/index.html", response="670fd8c2df070c60b045671b8b24ff02", algorithm=MD5, )"
            R"(opaque="5ccc069c403ebaf9f0171e9517f40e41")");
  EXPECT_THAT(*build_digest_authorization(spec, "GET", "/dir/index.html",
                                          std::string(kRfcChallenge) + ", algorithm=SHA-256"),
              HasSubstr(R"(response="e71f89d8267982ee1cd4dfb3637698eaf2f55848fe056aee7be175262aab5d2a", algorithm=SHA-256)"));

  // With qop=auth the server can check the answer from its own parts.
  const std::string challenge = R"(Digest realm="r", nonce="n1", qop="auth,auth-int", algorithm=md5-SESS)";
  const std::optional<std::string> answer = build_digest_authorization(spec, "POST", "http://h/a?page=2", challenge);
  ASSERT_TRUE(answer);
  // The 8 is the length of cnonce=" so the value starts right after the quote and runs to the next
  // one. The random value must be taken from the answer before the expected hash can be computed.
  const std::size_t c_at = answer->find("cnonce=\"") + 8;
  const std::string cnonce = answer->substr(c_at, answer->find('"', c_at) - c_at);
  // The -sess variant hashes twice: first user, realm and password, then that digest joined with
  // the server nonce and the client nonce. Plain MD5 would stop after the inner hash.
  const std::string ha1 = digest::md5_hex(digest::md5_hex("Mufasa:r:Circle Of Life") + ":n1:" + cnonce);
  // The query string is part of the signed target, so "/a?page=2" is hashed whole. The request
  // counter is 00000001, which fits a client nonce that is new for every answer.
  const std::string expected = digest::md5_hex(ha1 + ":n1:00000001:" + cnonce + ":auth:" + digest::md5_hex("POST:/a?page=2"));
  EXPECT_EQ(*answer, fmt::format(R"(Digest username="Mufasa", realm="r", nonce="n1", uri="/a?page=2", response="{}", )"
                                 R"(algorithm=md5-SESS, qop=auth, nc=00000001, cnonce="{}")",
                                 expected, cnonce));

  // The client nonce is 16 bytes nobody can predict: 32 hex digits, new for every answer.
  const std::string again = *build_digest_authorization(spec, "POST", "http://h/a?page=2", challenge);
  const std::size_t again_at = again.find("cnonce=\"") + 8;
  const std::string second = again.substr(again_at, again.find('"', again_at) - again_at);
  EXPECT_THAT(cnonce, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_THAT(second, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(cnonce, second);
}

TEST(HttpDigestAnswer, SignedTargetAndUnanswerableChallenges) {
  const plan::NodeSpec spec = spec_of(mufasa());
  // Returns the uri part of an answer to a challenge that can be answered. The 5 is the length of
  // uri=" in front of the value.
  const auto uri_of = [&](std::string_view url) {
    const std::string answer = build_digest_authorization(spec, "GET", url, kRfcChallenge).value_or("");
    const std::size_t at = answer.find("uri=\"") + 5;
    return answer.substr(at, answer.find('"', at) - at);
  };
  EXPECT_EQ(uri_of("https://h:8443/api/items?page=2"), "/api/items?page=2");
  // A URL without a path signs "/", and a relative "x/y" below gains a leading slash, so the
  // signed target starts with one in all four cases.
  EXPECT_EQ(uri_of("http://h:8080"), "/");
  EXPECT_EQ(uri_of("/x"), "/x");
  EXPECT_EQ(uri_of("x/y"), "/x/y");
  // Four reasons for no answer: another scheme, text too short to hold the scheme name, a realm
  // with non-ASCII bytes, and an algorithm that is not supported.
  for (const std::string challenge : {"Basic realm=\"a\"", "Dig", "Digest realm=\"caf\xC3\xA9\", nonce=\"n\"",
                                      "Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256"})
    EXPECT_FALSE(build_digest_authorization(spec, "GET", "/x", challenge)) << challenge;
}

// A token endpoint that counts its requests and answers with the next configured body.
class OAuth2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The token caches belong to the process, so tokens left by an earlier test could otherwise be
    // returned without a request and upset the counts.
    clear_oauth2_token_caches();
    peer_.server.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on the server's side while the test thread waits, so the recorded
      // requests are written under a lock.
      std::lock_guard<std::mutex> held(lock_);
      // The form is recorded before the body is built, so the number in the token is that of the
      // current request: the first gets "tok-1". The count continues after the caches are cleared,
      // which makes every token name show which request produced it.
      forms_.push_back(req.body);
      authorizations_.push_back(req.get_header_value("Authorization"));
      res.status = status_;
      res.set_content(fmt::format(R"({{"access_token":"tok-{}"{}}})", forms_.size(), expires_in_), "application/json");
    });
    peer_.server.Post("/plain", [](const httplib::Request&, httplib::Response& res) { res.set_content("nope", "text/plain"); });
    peer_.server.Post("/none", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"token":"x"})", "application/json");
    });
    peer_.start();
  }
  // Client-credentials settings for this test's endpoint. The space in the secret "c s" shows up
  // as "c+s" in the form, so the encoding is checked too. Members in extra win, which is how tests
  // point to another token URL.
  plan::NodeSpec cc_spec(Json extra = Json::object()) {
    Json props{{"authType", "oauth2_cc"}, {"oauth2TokenUrl", peer_.url("/token")}, {"oauth2ClientId", "cid"},
               {"oauth2ClientSecret", "c s"}};
    props.update(extra);
    return spec_of(props);
  }
  // Callers may pass a temporary spec: the run finishes before the full expression ends, so the
  // pointer stays valid.
  Result<std::string> fetch(const plan::NodeSpec& spec) { return run_bounded(rt_, fetch_oauth2_cc_token(&spec)); }

  runtime::Runtime rt_{2};
  LoopbackHttpServer peer_;
  std::mutex lock_;
  std::vector<std::string> forms_, authorizations_;
  int status_ = 200;
  // A piece of raw JSON placed right after the access token, so it must start with its own comma.
  // Tests also use it to add a refresh token.
  std::string expires_in_;
};

TEST_F(OAuth2Test, ClientCredentialsAreFetchedOnceAndReusedWhileTheyLive) {
  const plan::NodeSpec spec = cc_spec({{"oauth2Scope", "read write"}});
  EXPECT_EQ(*fetch(spec), "tok-1");
  // The same token again means that the cache answered; a second request would have given "tok-2".
  EXPECT_EQ(*fetch(spec), "tok-1");
  ASSERT_EQ(forms_.size(), 1u);
  EXPECT_EQ(forms_[0], "grant_type=client_credentials&client_id=cid&client_secret=c+s&scope=read+write");
  // By default the client id and secret travel in the form, and no Authorization header is sent.
  EXPECT_EQ(authorizations_[0], "");
  EXPECT_THAT(secrets::registered_secrets(), Contains("tok-1"));

  // Client authentication by Basic, and a lifetime of 20 s less the margin: one second.
  clear_oauth2_token_caches();
  expires_in_ = R"(,"expires_in":20)";
  const plan::NodeSpec basic = cc_spec({{"oauth2ClientAuth", "basic"}, {"oauth2Audience", "api"}});
  EXPECT_EQ(*fetch(basic), "tok-2");
  // With Basic client authentication the id and secret move to the header and are absent from the
  // form.
  EXPECT_EQ(forms_[1], "grant_type=client_credentials&audience=api");
  EXPECT_EQ(authorizations_[1], basic_credentials("cid", "c s"));
  // 1100 ms is just past the one second the token counts as usable, so the next fetch must send a
  // request.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(*fetch(basic), "tok-3");

  // A lifetime given as text is not read: the default hour less the margin.
  clear_oauth2_token_caches();
  expires_in_ = R"(,"expires_in":"20")";
  EXPECT_EQ(*fetch(spec), "tok-4");
  // Had the text "20" been read as a number, the token would have run out during this wait and the
  // next fetch would return "tok-5".
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(*fetch(spec), "tok-4");
}

TEST_F(OAuth2Test, TokenRequestFailures) {
  // The body still holds a well-formed token, so this shows that the status is checked first.
  status_ = 400;
  auto refused = fetch(cc_spec());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "OAuth2 CC: token HTTP 400");

  auto not_json = fetch(cc_spec({{"oauth2TokenUrl", peer_.url("/plain")}}));
  ASSERT_FALSE(not_json);
  EXPECT_THAT(not_json.error(), ::testing::StartsWith("OAuth2 CC: non-JSON response: "));
  auto missing = fetch(cc_spec({{"oauth2TokenUrl", peer_.url("/none")}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "OAuth2 CC: 'access_token' missing");
  // No HTTP request can be made for this scheme. The failure is reported as a request that was not
  // sent, without a status.
  auto unsent = fetch(cc_spec({{"oauth2TokenUrl", "ftp://127.0.0.1/token"}}));
  ASSERT_FALSE(unsent);
  EXPECT_THAT(unsent.error(), ::testing::StartsWith("OAuth2 CC: token request failed: "));

  const plan::NodeSpec ac = spec_of({{"authType", "oauth2_ac"}, {"oauth2TokenUrl", peer_.url("/plain")},
                                     {"oauth2RefreshToken", "rt-secret-1"}});
  // Refreshing has its own message prefix, so a log tells the two kinds of token request apart.
  auto refresh = run_bounded(rt_, refresh_oauth2_ac_token(&ac));
  ASSERT_FALSE(refresh);
  EXPECT_THAT(refresh.error(), ::testing::StartsWith("OAuth2 refresh: non-JSON response: "));
}

TEST_F(OAuth2Test, RenewalAfter401) {
  // oauth2_ac: the refreshed token serves every later call with the same key, any node's.
  const Json ac{{"authType", "oauth2_ac"},      {"oauth2TokenUrl", peer_.url("/token")},
                {"oauth2ClientId", "cid"},      {"oauth2RefreshToken", "rt-secret-2"},
                {"oauth2AccessToken", "stale"}};
  const plan::NodeSpec first = spec_of(ac);
  // Nothing has been refreshed yet, so the configured access token is used.
  EXPECT_EQ(current_oauth2_ac_token(first), "stale");
  auto renewed = run_bounded(rt_, renew_token_after_401(&first));
  // Two layers are checked: the optional says whether this mode renews at all, and the result
  // inside says whether the renewal worked.
  ASSERT_TRUE(renewed && *renewed);
  EXPECT_EQ(renewed->value(), "tok-1");
  EXPECT_EQ(forms_[0], "grant_type=refresh_token&refresh_token=rt-secret-2&client_id=cid");
  // A new spec with equal settings finds the refreshed token, so the cache depends on the settings
  // and not on the node object. The cached token now outranks the configured "stale".
  EXPECT_EQ(current_oauth2_ac_token(spec_of(ac)), "tok-1");
  EXPECT_THAT(secrets::registered_secrets(), Contains("rt-secret-2"));

  // Modes that renew nothing.
  for (const Json& props : {Json{{"authType", "oauth2_ac"}, {"oauth2TokenUrl", peer_.url("/token")}},
                            Json{{"authType", "oauth2_cc"}, {"oauth2AutoRefresh", "false"}},
                            Json{{"authType", "bearer"}}}) {
    const plan::NodeSpec spec = spec_of(props);
    // An empty optional means there is nothing to renew, which differs from a renewal that failed.
    // The three reasons are a missing refresh token, renewal switched off by the exact text
    // "false", and a mode with a fixed token.
    EXPECT_FALSE(run_bounded(rt_, renew_token_after_401(&spec)).has_value()) << props.dump();
  }
  // oauth2_cc: the cached token is dropped and a new one fetched ("False" is not "false").
  const plan::NodeSpec cc = cc_spec({{"oauth2AutoRefresh", "False"}});
  // The number 2 confirms that the three modes above sent no token request.
  EXPECT_EQ(*fetch(cc), "tok-2");
  auto again = run_bounded(rt_, renew_token_after_401(&cc));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(again->value(), "tok-3");
  // The renewed token has replaced the old one in the cache, so this fetch causes no further
  // request.
  EXPECT_EQ(*fetch(cc), "tok-3");
}

// A token must not serve a node that asks for other rights. The third fetch differs from the first
// in its audience alone and still gets its own token, while repeating the first returns "tok-1".
// Four fetches thus make three requests.
TEST_F(OAuth2Test, ClientTokensAreKeptPerScopeAndAudience) {
  EXPECT_EQ(*fetch(cc_spec({{"oauth2Scope", "read"}})), "tok-1");
  EXPECT_EQ(*fetch(cc_spec({{"oauth2Scope", "admin"}})), "tok-2");
  EXPECT_EQ(*fetch(cc_spec({{"oauth2Scope", "read"}, {"oauth2Audience", "other-api"}})), "tok-3");
  EXPECT_EQ(*fetch(cc_spec({{"oauth2Scope", "read"}})), "tok-1");
  ASSERT_EQ(forms_.size(), 3u);
  EXPECT_THAT(forms_[1], HasSubstr("scope=admin"));
}

TEST_F(OAuth2Test, RefreshTokens) {
  // Read like every secret setting: a reference is resolved, and its value masked.
  velmora::test::ScopedEnv stored("VELMORA_TEST_REFRESH_TOKEN", "rt-from-store-1");
  // The setting holds a reference, so the environment variable has to exist before the token is
  // first needed.
  const plan::NodeSpec spec = spec_of({{"authType", "oauth2_ac"},
                                       {"oauth2TokenUrl", peer_.url("/token")},
                                       {"oauth2RefreshToken", "${VELMORA_TEST_REFRESH_TOKEN}"}});
  // The endpoint rotates its refresh tokens: each refresh must send the one it gave last.
  expires_in_ = R"(,"refresh_token":"rt-rotated-1")";
  ASSERT_TRUE(run_bounded(rt_, refresh_oauth2_ac_token(&spec)));
  // Changed between calls, so each answer hands out a different refresh token and the order of use
  // can be read from the forms.
  expires_in_ = R"(,"refresh_token":"rt-rotated-2")";
  ASSERT_TRUE(run_bounded(rt_, refresh_oauth2_ac_token(&spec)));
  // The third answer brings no new refresh token; its request must still send the one from the
  // second.
  expires_in_.clear();
  ASSERT_TRUE(run_bounded(rt_, refresh_oauth2_ac_token(&spec)));
  ASSERT_EQ(forms_.size(), 3u);
  // The configured value is used until the endpoint gives a newer one. With no client id set, the
  // form leaves that field out.
  EXPECT_EQ(forms_[0], "grant_type=refresh_token&refresh_token=rt-from-store-1");
  EXPECT_EQ(forms_[1], "grant_type=refresh_token&refresh_token=rt-rotated-1");
  EXPECT_EQ(forms_[2], "grant_type=refresh_token&refresh_token=rt-rotated-2");
  EXPECT_THAT(secrets::registered_secrets(), Contains("rt-from-store-1"));
  // Tokens received from the endpoint are masked as well, not just those from the settings.
  EXPECT_THAT(secrets::registered_secrets(), Contains("rt-rotated-2"));
}

}  // namespace
}  // namespace velmora::connectors::test
