// One HTTP exchange of the HTTP nodes against a loopback server: the request built from the
// settings and a parameter row, retries with their logs and counters, the Digest resend, the
// OAuth2 renewal after 401, the failure texts, and secrets kept out of the logs.
#include "nodes/http_common/http_source_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "base/digest.h"
#include "base/secrets.h"
#include "connectors/http_auth.h"
#include "engine/engine_fixture.h"
#include "plan/value.h"
#include "support/loopback_http_server.h"
#include "support/loopback_peers.h"
#include "support/node_props.h"

namespace velmora::engine::test {
namespace {

using connectors::HttpHeader;
using connectors::HttpHeaders;
using json::Json;
using nodes::http_common::PreparedRequest;
using nodes::http_common::QueryPairs;
using plan::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using velmora::test::LoopbackHttpServer;
using velmora::test::spec_of;

struct Seen {
  std::string method, path, body;
  httplib::Headers headers;
  std::string query;  // as written
  std::string target;  // as written
};

class HttpSourceRequestTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    connectors::clear_oauth2_token_caches();
    ctx_.source.run_id = run_id_;
    ctx_.source.node_id = "h";
    ctx_.source.label = "h";
  }
  // Each request recorded; the handler gives the status and body.
  void serve(const std::string& path, std::function<void(const httplib::Request&, httplib::Response&)> answer) {
    const auto record = [this, answer](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> held(lock_);
        std::string query;
        const std::size_t q = req.target.find('?');
        if (q != std::string::npos) query = req.target.substr(q + 1);
        seen_.push_back(Seen{req.method, req.path, req.body, req.headers, query, req.target});
      }
      answer(req, res);
    };
    peer_.server.Get(path, record);
    peer_.server.Post(path, record);
  }
  Result<std::vector<plan::Row>> send(const plan::NodeSpec& spec, plan::Row param = plan::new_empty_row(),
                                      std::optional<std::string> url = std::nullopt, QueryPairs extra = {}) {
    return run_bounded(rt_, nodes::http_common::send_http_source_request(std::move(url), std::move(extra), &spec,
                                                                         &client_, std::move(param), &ctx_));
  }
  Result<PreparedRequest> prepare(Json props, plan::Row param = plan::new_empty_row(), QueryPairs extra = {}) {
    const plan::NodeSpec spec = spec_of(std::move(props));
    return run_bounded(rt_, nodes::http_common::prepare_http_request(std::nullopt, std::move(extra), &spec, std::move(param)));
  }
  std::vector<std::string> logs(const std::string& level) {
    std::vector<std::string> out;
    for (const auto& log : node_events<monitor::NodeLog>("h"))
      if (log.level == level) out.push_back(log.message);
    return out;
  }
  std::size_t requests() {
    std::lock_guard<std::mutex> held(lock_);
    return seen_.size();
  }

  LoopbackHttpServer peer_;
  connectors::HttpClient client_;
  NodeContext ctx_;
  std::mutex lock_;
  std::vector<Seen> seen_;
};

// The field of the first row; a marker text when there is no such row or field.
Value first_field(const std::vector<plan::Row>& rows, std::string_view name) {
  if (rows.empty()) return Value::string("<no row>");
  const Value* v = plan::get_row_field(rows[0], name);
  return v ? *v : Value::string("<no field>");
}

plan::Row row(Json fields) {
  plan::Row r = plan::new_empty_row();
  for (auto& [name, value] : fields.items()) plan::put_row_field(r, name, plan::value_from_json(value));
  return r;
}

TEST_F(HttpSourceRequestTest, BuildsTheRequestFromSettingsAndRow) {
  const plan::Row param = row({{"id", 7}, {"name", "a b"}, {"blob", " aGk= "}});
  auto p = prepare({{"method", "post"},
                    {"url", "http://h/${id}/${nope}/${open"},
                    {"authType", "api_key"},
                    {"apiKeyIn", "query"},
                    {"apiKeyValue", "k"},
                    {"queryParams", R"({"n": 10, "b": true, "z": null, "s": "${name}"})"},
                    {"headers", R"({"Accept": "text/csv", "X-Id": "${id}"})"},
                    {"inputHeaderMapping", R"({"name": "X-Name", "absent": "X-None"})"},
                    {"retryCodes", "429, 503,abc,+500,70000"}},
                   param, {{"page", "2"}});
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->method, "POST");
  EXPECT_EQ(p->url, "http://h/7//${open");
  EXPECT_EQ(p->query_pairs,
            (QueryPairs{{"api_key", "k"}, {"n", "10"}, {"b", "true"}, {"z", "null"}, {"s", "a b"}, {"page", "2"}}));
  EXPECT_EQ(p->headers, (HttpHeaders{{"Accept", "application/json, text/plain, */*"},
                                     {"Accept", "text/csv"},
                                     {"X-Id", "7"},
                                     {"X-Name", "a b"},
                                     {"Content-Type", "application/json"}}));
  EXPECT_EQ(p->body, R"({"id":7,"name":"a b","blob":" aGk= "})");
  EXPECT_THAT(p->retry_codes, ElementsAre(429, 503, 500));
  EXPECT_EQ(p->retry_count, 0u);
  EXPECT_EQ(p->retry_delay_seconds, 5u);

  struct BodyCase {
    Json props;
    std::optional<std::string> body;
    std::optional<std::string> content_type;
  } cases[] = {
      {{{"method", "GET"}, {"inputBodyMode", "raw"}, {"inputRawField", "name"}}, std::nullopt, std::nullopt},
      {{{"method", "PUT"}, {"inputBodyMode", "raw"}, {"inputRawField", "name"}}, "a b", "text/plain"},
      {{{"method", "PATCH"}, {"inputBodyMode", "binary"}, {"inputBinaryField", "blob"}}, "hi", "application/octet-stream"},
      {{{"method", "POST"}, {"inputBodyMode", "none"}}, std::nullopt, std::nullopt},
      {{{"method", "POST"}, {"inputBodyMode", "none"}, {"body", "<${id}>"}, {"contentType", "text/xml"}}, "<7>", "text/xml"},
      {{{"method", "POST"}, {"inputBodyTemplate", "{\"k\":${id}}"}}, "{\"k\":7}", "application/json"},
      {{{"method", "POST"}, {"inputBodyMode", "form"}}, std::nullopt, std::nullopt},
      {{{"method", "POST"}, {"headers", R"({"content-type": "text/x"})"}}, R"({"id":7,"name":"a b","blob":" aGk= "})",
       "text/x"},
  };
  for (const BodyCase& c : cases) {
    auto prepared = prepare(c.props, param);
    ASSERT_TRUE(prepared) << c.props.dump() << prepared.error();
    EXPECT_EQ(prepared->body, c.body) << c.props.dump();
    EXPECT_EQ(connectors::find_header(prepared->headers, "content-type"), c.content_type) << c.props.dump();
  }
  // No fields and no body settings: no body even for POST.
  EXPECT_EQ(prepare({{"method", "POST"}})->body, std::nullopt);

  auto bad_base64 = prepare({{"method", "POST"}, {"inputBodyMode", "binary"}, {"inputBinaryField", "name"}}, param);
  ASSERT_FALSE(bad_base64);
  EXPECT_THAT(bad_base64.error(), ::testing::StartsWith("body binary: invalid base64 in field 'name': "));
  auto bad_method = prepare({{"method", "get it"}});
  ASSERT_FALSE(bad_method);
  EXPECT_EQ(bad_method.error(), "invalid HTTP method: GET IT");
  auto bad_auth = prepare({{"authType", "Bearer"}});
  ASSERT_FALSE(bad_auth);
  EXPECT_EQ(bad_auth.error(), "authType 'Bearer' not recognized");
}

TEST_F(HttpSourceRequestTest, SendsWhatWasPreparedAndLeavesOutUnsendableHeaders) {
  serve("/items", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Twice", "1");
    res.set_header("X-Twice", "2");
    res.set_content(R"({"items": [{"a": 1}, {"a": 2}]})", "application/json");
  });
  peer_.start();
  const plan::NodeSpec spec = spec_of({{"url", peer_.url("/items?fixed=1")},
                                       {"jsonPath", "$.items"},
                                       {"queryParams", R"({"q": "x y"})"},
                                       {"headers", R"({"Accept": "text/csv", "Bad Name": "v", "X-Ctl": "a\u0001b"})"}});
  auto rows = send(spec, plan::new_empty_row(), std::nullopt, {{"page", "3"}});
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_THAT((*rows)[0].names(), ElementsAre("status_code", "content_type", "latency_ms", "headers", "a"));
  EXPECT_EQ(*plan::get_row_field((*rows)[1], "a"), Value::integer(2));
  EXPECT_EQ(plan::get_row_field((*rows)[0], "headers")->as_json()["x-twice"], "2");
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].method, "GET");
  EXPECT_EQ(seen_[0].query, "fixed=1&q=x+y&page=3");
  EXPECT_EQ(seen_[0].body, "");
  std::vector<std::string> accept;
  for (auto [it, end] = seen_[0].headers.equal_range("Accept"); it != end; ++it) accept.push_back(it->second);
  EXPECT_THAT(accept, ElementsAre("application/json, text/plain, */*", "text/csv"));
  EXPECT_EQ(seen_[0].headers.count("X-Ctl"), 0u);
  EXPECT_TRUE(logs("warn").empty());

  // The URL of the page loop is used as given: no template expansion, no query pairs added.
  auto overridden = send(spec, row({{"p", 1}}), peer_.url("/items?${p}"), {{"page", "4"}});
  ASSERT_TRUE(overridden) << overridden.error();
  EXPECT_EQ(seen_[1].query, "${p}");
}

// A row value fills its placeholder for where it lands: it never adds a query parameter, a
// header, a JSON member or a form field of its own.
TEST_F(HttpSourceRequestTest, RowValuesAreWrittenForWhereTheyLand) {
  serve(R"(/e.*)", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  peer_.start();
  const std::string injected = "x\",\"admin\":true,\"y\":\"";
  struct Case {
    const char* name;
    Json props;
    std::string value;
    std::string Seen::*part;
    std::string expected;
  } cases[] = {
      {"path segment", {{"url", peer_.url("/e/${v}")}}, "a/b?c=d", &Seen::target, "/e/a%2Fb%3Fc%3Dd"},
      {"query in the URL", {{"url", peer_.url("/e?name=${v}")}}, "a&admin=yes", &Seen::query, "name=a%26admin%3Dyes"},
      {"queryParams", {{"url", peer_.url("/e")}, {"queryParams", R"({"name":"${v}"})"}}, "x\",\"admin\":\"yes",
       &Seen::query, "name=x%22%2C%22admin%22%3A%22yes"},
      {"JSON body, in a string",
       {{"url", peer_.url("/e")}, {"method", "POST"}, {"inputBodyTemplate", R"({"name":"${v}","admin":false})"}},
       injected, &Seen::body, R"({"name":"x\",\"admin\":true,\"y\":\"","admin":false})"},
      {"JSON body, a bare value",
       {{"url", peer_.url("/e")}, {"method", "POST"}, {"inputBodyTemplate", R"({"n":${v}})"}},
       "1,\"admin\":true", &Seen::body, R"({"n":"1,\"admin\":true"})"},
      {"JSON body, a number stays one",
       {{"url", peer_.url("/e")}, {"method", "POST"}, {"inputBodyTemplate", R"({"n":${v}})"}}, "12.5", &Seen::body,
       R"({"n":12.5})"},
      {"form body",
       {{"url", peer_.url("/e")},
        {"method", "POST"},
        {"inputBodyMode", "none"},
        {"body", "name=${v}&role=user"},
        {"contentType", "application/x-www-form-urlencoded"}},
       "a b&role=admin", &Seen::body, "name=a+b%26role%3Dadmin&role=user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = requests();
    auto rows = send(spec_of(c.props), row({{"v", c.value}}));
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(requests(), before + 1);
    EXPECT_EQ(seen_.back().*c.part, c.expected);
    EXPECT_EQ(seen_.back().headers.count("admin"), 0u);
  }

  // A line break or NUL in a header value would start a header of its own: the call fails.
  for (const Json& props : {Json{{"headers", R"({"X-Name":"${v}"})"}}, Json{{"inputHeaderMapping", R"({"v":"X-Name"})"}}}) {
    for (const std::string value : {std::string("a\r\nX-Admin: yes"), std::string("a\nb"), std::string("a\0b", 3)}) {
      Json all = props;
      all["url"] = peer_.url("/e");
      const std::size_t before = requests();
      auto rows = send(spec_of(all), row({{"v", value}}));
      ASSERT_FALSE(rows) << all.dump();
      EXPECT_EQ(rows.error(), "HTTP header 'X-Name': its value holds a line break or NUL");
      EXPECT_EQ(requests(), before);
    }
  }
}

TEST_F(HttpSourceRequestTest, APostWithoutABodyCarriesNoContentType) {
  serve("/e", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  peer_.start();
  auto rows = send(spec_of({{"url", peer_.url("/e")}, {"method", "POST"}, {"inputBodyMode", "none"}}), row({{"v", 1}}));
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(requests(), 1u);
  EXPECT_EQ(seen_[0].method, "POST");
  EXPECT_EQ(seen_[0].body, "");
  EXPECT_EQ(seen_[0].headers.count("Content-Type"), 0u);
}

TEST_F(HttpSourceRequestTest, RetriesOnListedStatusesWithLogsAndCounters) {
  std::atomic<int> calls{0};
  serve("/flaky", [&](const httplib::Request&, httplib::Response& res) {
    res.status = ++calls <= 2 ? 503 : 200;
    res.set_content("{}", "application/json");
  });
  peer_.start();
  auto rows = send(spec_of({{"url", peer_.url("/flaky")}, {"retryCount", 2}, {"retryDelay", "1"}}));
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(calls.load(), 3);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(first_field(*rows, "status_code"), Value::integer(200));
  EXPECT_THAT(logs("warn"), ElementsAre("HTTP retry 1/2 tra 1s", "HTTP retry 2/2 tra 1s"));

  // No retries left, or a status not listed: the answer is final, logged, and still rows.
  calls = 0;
  rows = send(spec_of({{"url", peer_.url("/flaky")}, {"retryCount", 1}, {"retryDelay", 0}, {"retryCodes", "429"}}));
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(first_field(*rows, "status_code"), Value::integer(503));
  EXPECT_EQ(logs("warn").back(), fmt::format("HTTP GET {} -> 503", peer_.url("/flaky")));
}

TEST_F(HttpSourceRequestTest, NoAnswerAfterEveryAttemptFails) {
  auto rows = send(spec_of({{"url", fmt::format("http://127.0.0.1:{}/x", velmora::test::closed_loopback_port())},
                            {"retryCount", 1},
                            {"retryDelay", 0}}));
  ASSERT_FALSE(rows);
  EXPECT_THAT(rows.error(), ::testing::StartsWith("HTTP failed after 2 attempts: "));
  EXPECT_GT(rows.error().size(), std::string("HTTP failed after 2 attempts: ").size());
  EXPECT_THAT(logs("warn"), ElementsAre("HTTP retry 1/1 tra 0s"));
}

// The server checks the Digest answer from its own parts, as a real one does.
TEST_F(HttpSourceRequestTest, AnswersADigestChallengeOnce) {
  std::atomic<bool> accept_answers{true};
  serve("/secret", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string auth = req.get_header_value("Authorization");
    const auto part = [&](const std::string& name) {
      const std::size_t at = auth.find(name + "=\"");
      return at == std::string::npos ? std::string() : auth.substr(at + name.size() + 2, auth.find('"', at + name.size() + 2) - at - name.size() - 2);
    };
    const std::string ha1 = digest::md5_hex("joe:vault:pw");
    const std::string ha2 = digest::md5_hex("GET:" + part("uri"));
    const std::string expected = digest::md5_hex(ha1 + ":n0nce:00000001:" + part("cnonce") + ":auth:" + ha2);
    // The signed uri is the request target as sent, every query pair included.
    if (accept_answers && !auth.empty() && part("response") == expected && part("uri") == req.target) {
      res.set_content(R"({"ok": true})", "application/json");
      return;
    }
    res.status = 401;
    res.set_header("WWW-Authenticate", R"(Digest realm="vault", nonce="n0nce", qop="auth")");
    res.set_content("{}", "application/json");
  });
  peer_.start();
  const plan::NodeSpec spec = spec_of({{"url", peer_.url("/secret?v=1")},
                                       {"authType", "digest"},
                                       {"username", "joe"},
                                       {"password", "pw"},
                                       {"queryParams", R"({"extra": "1"})"}});
  auto rows = send(spec);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(requests(), 2u);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(first_field(*rows, "ok"), Value::boolean(true));

  accept_answers = false;
  rows = send(spec);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(requests(), 4u);  // one answer, then the second 401 is final
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(first_field(*rows, "status_code"), Value::integer(401));
}

TEST_F(HttpSourceRequestTest, RenewsAnOAuth2TokenOnceAfter401) {
  std::atomic<int> token_requests{0};
  peer_.server.Post("/token", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(fmt::format(R"({{"access_token":"fresh-{}"}})", ++token_requests), "application/json");
  });
  std::atomic<int> once{0};
  peer_.server.Post("/token-once", [&](const httplib::Request&, httplib::Response& res) {
    if (++once > 1) {
      res.status = 500;
      return;
    }
    res.set_content(R"({"access_token":"first"})", "application/json");
  });
  std::atomic<bool> accept_fresh{true};
  std::vector<std::string> authorizations;
  serve("/api", [&](const httplib::Request& req, httplib::Response& res) {
    authorizations.push_back(req.get_header_value("Authorization"));
    if (accept_fresh && req.get_header_value("Authorization").starts_with("Bearer fresh-")) {
      res.set_content("{}", "application/json");
    } else {
      res.status = 401;
      res.set_content("{}", "application/json");
    }
  });
  peer_.start();
  const plan::NodeSpec spec = spec_of({{"url", peer_.url("/api")},
                                       {"authType", "oauth2_ac"},
                                       {"oauth2AccessToken", "stale-token"},
                                       {"oauth2RefreshToken", "refresh-me"},
                                       {"oauth2TokenUrl", peer_.url("/token")},
                                       {"headers", R"({"authorization": "Custom x"})"}});
  auto rows = send(spec);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(first_field(*rows, "status_code"), Value::integer(200));
  EXPECT_EQ(token_requests.load(), 1);
  // The renewed request carries the new token only: every earlier Authorization is dropped.
  EXPECT_THAT(authorizations, ElementsAre("Bearer stale-token", "Bearer fresh-1"));
  EXPECT_THAT(logs("info"), ElementsAre("OAuth2: token renewed after HTTP 401"));

  accept_fresh = false;
  rows = send(spec);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(token_requests.load(), 2);  // renewed once, then the 401 stands
  EXPECT_EQ(authorizations.size(), 4u);
  EXPECT_EQ(first_field(*rows, "status_code"), Value::integer(401));

  // Without a first client-credentials token nothing is sent.
  const plan::NodeSpec broken = spec_of({{"url", peer_.url("/api")},
                                         {"authType", "oauth2_cc"},
                                         {"oauth2TokenUrl", peer_.url("/missing")},
                                         {"oauth2ClientId", "c"}});
  auto failed = send(broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "OAuth2 CC: token HTTP 404");

  // A renewal that fails is a warning, and the 401 stands.
  auto stands = send(spec_of({{"url", peer_.url("/api")},
                              {"authType", "oauth2_cc"},
                              {"oauth2TokenUrl", peer_.url("/token-once")},
                              {"oauth2ClientId", "c"}}));
  ASSERT_TRUE(stands) << stands.error();
  EXPECT_EQ(first_field(*stands, "status_code"), Value::integer(401));
  EXPECT_EQ(logs("warn").end()[-2], "OAuth2 CC: token HTTP 500");
}

TEST_F(HttpSourceRequestTest, SecretsStayOutOfTheLogs) {
  serve("/down", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  peer_.start();
  const plan::NodeSpec spec = spec_of({{"url", fmt::format("http://user:url-pass-9@127.0.0.1:{}/down?k=tok", peer_.port())},
                                       {"authType", "bearer"},
                                       {"bearerToken", "bearer-secret-9"}});
  auto rows = send(spec);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(seen_[0].headers.find("Authorization")->second, "Bearer bearer-secret-9");
  EXPECT_THAT(secrets::registered_secrets(), ::testing::Contains("bearer-secret-9"));
  ASSERT_EQ(logs("warn").size(), 1u);
  EXPECT_EQ(logs("warn")[0], fmt::format("HTTP GET http://127.0.0.1:{}/down?k=tok -> 500", peer_.port()));
  for (const auto& log : node_events<monitor::NodeLog>("h")) {
    EXPECT_THAT(log.message, Not(HasSubstr("url-pass-9")));
    EXPECT_THAT(log.message, Not(HasSubstr("bearer-secret-9")));
  }
}

}  // namespace
}  // namespace velmora::engine::test
