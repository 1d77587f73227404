// The shared HTTP client against a loopback server: what goes out (method, query, repeated
// headers, body), what comes back (every header line, status, type), connection reuse, the
// answer size limit, refusals, and a transfer abandoned by its waiter.
#include "connectors/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "base/text.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "support/eventually.h"
#include "support/loopback_http_server.h"
#include "support/loopback_peers.h"
#include "support/scoped_env.h"

namespace velmora::connectors::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using velmora::test::eventually;
using velmora::test::closed_loopback_port;
using velmora::test::LoopbackHttpServer;
using velmora::test::SilentPeer;
using velmora::test::run_bounded;

// Runs the coroutine-style client from a plain test thread against a server living in the same
// process. A test registers its handlers on peer_, calls peer_.start(), builds URLs with
// peer_.url() and passes requests through send(), which blocks until the transfer has produced a
// Result. Handlers run on the server's threads and report through locals captured by reference,
// which the test reads after its sends have returned. The clients are locals of the test bodies,
// so they are gone before the fixture's server and runtime are torn down.
class HttpClientTest : public ::testing::Test {
 protected:
  // Takes the request by value and moves it into the client, so a caller can reuse its own copy.
  // Failures come back inside the Result, and callers must test it before using the answer.
  Result<HttpResponse> send(HttpClient& client, HttpRequest request) {
    return run_bounded(rt_, client.send(std::move(request)));
  }
  runtime::Runtime rt_{2};
  LoopbackHttpServer peer_;
};

TEST_F(HttpClientTest, SendsTheRequestAsGivenAndKeepsEveryAnswerHeader) {
  std::string seen_query, seen_body, seen_type;
  std::vector<std::string> seen_accept;
  // The handler copies what it saw into the captured strings instead of asserting there, so the
  // checks run on the test thread once the answer has arrived.
  peer_.server.Patch("/items", [&](const httplib::Request& req, httplib::Response& res) {
    seen_query = req.params.count("q") ? req.get_param_value("q") : "";
    seen_body = req.body;
    seen_type = req.get_header_value("Content-Type");
    // Repeated header lines are read by index, because a plain lookup would return just the first
    // and hide a lost second value.
    for (std::size_t i = 0; i < req.get_header_value_count("X-Rep"); ++i)
      seen_accept.push_back(req.get_header_value("X-Rep", i));
    // An error status is still a completed transfer: the Result must hold a response with 404, not
    // an error.
    res.status = 404;
    res.set_header("Link", "<http://a/2>; rel=\"next\"");
    res.set_header("WWW-Authenticate", "Basic realm=\"a\"");
    // httplib adds a header on each call instead of replacing it, so the answer carries two
    // WWW-Authenticate lines that must both survive, in order.
    res.set_header("WWW-Authenticate", "Digest realm=\"b\"");
    res.set_content("{\"x\":1}", "application/json; charset=utf-8");
  });
  peer_.start();
  HttpClient client;
  HttpRequest request;
  request.method = "PATCH";
  // The ampersand inside the value has to be encoded, or the server would see q end at "a b" and a
  // second parameter begin.
  request.url = append_query_pairs(peer_.url("/items"), {{"q", "a b&c"}});
  request.headers = {{"X-Rep", "one"}, {"X-Rep", "two"}};
  request.body = "raw bytes";
  auto r = send(client, request);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "{\"x\":1}");
  EXPECT_EQ(r->content_type, "application/json; charset=utf-8");
  // Looked up in upper case although the stored names are lower case, which shows that the lookup
  // ignores case.
  EXPECT_EQ(find_header(r->headers, "LINK"), "<http://a/2>; rel=\"next\"");
  EXPECT_THAT(header_values(r->headers, "www-authenticate"), ElementsAre("Basic realm=\"a\"", "Digest realm=\"b\""));
  for (const HttpHeader& h : r->headers) EXPECT_EQ(h.name, text::ascii_lower(h.name));
  EXPECT_EQ(seen_query, "a b&c");
  EXPECT_EQ(seen_body, "raw bytes");
  EXPECT_EQ(seen_type, "");  // no invented form type for an unlabelled body
  EXPECT_THAT(seen_accept, ElementsAre("one", "two"));
}

TEST_F(HttpClientTest, ReusesItsConnectionBetweenCalls) {
  // Each new TCP connection would normally come from another ephemeral port, so one distinct port
  // after three calls means one connection served them all.
  std::set<int> client_ports;
  std::mutex lock;
  peer_.server.Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(lock);
    client_ports.insert(req.remote_port);
    res.set_content("ok", "text/plain");
  });
  peer_.start();
  // Created outside the loop because the kept connection belongs to the client; a client per call
  // would have nothing to reuse.
  HttpClient client;
  for (int i = 0; i < 3; ++i) {
    auto r = send(client, HttpRequest{"GET", peer_.url(), {}, std::nullopt});
    ASSERT_TRUE(r) << r.error();
  }
  EXPECT_EQ(client_ports.size(), 1u);
}

TEST_F(HttpClientTest, Refusals) {
  peer_.server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(5000, 'x'), "text/plain");
  });
  peer_.start();
  HttpClientOptions small;
  small.max_response_bytes = 4096;
  // The limit is fixed when the client is built, hence a client of its own: the 5000 byte body
  // exceeds 4096 and the call must fail, not return a truncated body.
  HttpClient limited(small);
  auto big = send(limited, HttpRequest{"GET", peer_.url("/big"), {}, std::nullopt});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "response body larger than the limit of 4096 bytes");

  HttpClient client;
  // The last three cases use the URL of a running server, so the refusal can only come from
  // checking the header or the method. A header error names the header, as in 'X-A' for the value
  // with a line break, while a method error quotes the method.
  struct Case {
    HttpRequest request;
    std::string error_part;
  } cases[] = {
      {{"GET", "ftp://127.0.0.1/x", {}, std::nullopt}, "ftp"},
      {{"GET", "file:///etc/passwd", {}, std::nullopt}, "file"},
      {{"GET", peer_.url("/big"), {{"X-A", "v\r\nX-Injected: 1"}}, std::nullopt}, "invalid HTTP header 'X-A'"},
      {{"GET", peer_.url("/big"), {{"Bad Name", "v"}}, std::nullopt}, "invalid HTTP header 'Bad Name'"},
      {{"GE T", peer_.url("/big"), {}, std::nullopt}, "invalid HTTP method: GE T"},
  };
  for (const Case& c : cases) {
    auto r = send(client, c.request);
    ASSERT_FALSE(r) << c.request.url;
    EXPECT_THAT(r.error(), HasSubstr(c.error_part));
  }
  // Nothing listens on this port, so connecting fails. The test requires just some message, not a
  // particular wording.
  auto refused =
      send(client, HttpRequest{"GET", fmt::format("http://127.0.0.1:{}/", closed_loopback_port()), {}, std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
}

// The waiter gives up: the transfer ends and closes its connection long before the client's
// 30 s limit, and the next call of the same client works.
TEST_F(HttpClientTest, AnAbandonedTransferStops) {
  SilentPeer silent;
  peer_.server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  peer_.start();

  HttpClient client;
  const std::string silent_url = fmt::format("http://127.0.0.1:{}/", silent.port());
  // The waiter leaves once the peer holds the request.
  auto winner = run_bounded(rt_, runtime::race(client.send(HttpRequest{"GET", silent_url, {}, std::nullopt}),
                                               velmora::test::eventually_async([&] { return silent.got_request.load(); })));
  // Index 1 is the second argument of race(), the wait for got_request. Index 0 would mean the
  // transfer had ended by itself, and nothing would have been abandoned.
  EXPECT_EQ(winner.index(), 1u);
  auto next = send(client, HttpRequest{"GET", peer_.url(), {}, std::nullopt});
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->body, "ok");
  // The ten second bound is what gives this check its meaning: being below the client's 30 s
  // limit, it cannot be met by the transfer merely timing out.
  EXPECT_TRUE(eventually([&] { return silent.client_closed.load(); }, std::chrono::seconds(10)));
}

// Proxies come from the environment, the upper-case HTTP_PROXY included, and NO_PROXY holds.
TEST_F(HttpClientTest, TakesItsProxyFromTheEnvironment) {
  std::mutex lock;
  std::vector<std::string> targets;
  // Runs before route matching and answers everything itself, so no route is needed for the
  // absolute URLs a proxy receives as request targets.
  peer_.server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> held(lock);
    targets.push_back(req.target);
    res.set_content("proxied", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  peer_.start();
  // The other proxy variables are cleared so that settings of the machine running the tests cannot
  // decide the outcome. They are set before the client is built and stay in force until the test
  // ends.
  velmora::test::ScopedEnv lower("http_proxy", std::nullopt), upper("HTTP_PROXY", peer_.url("")),
      all("ALL_PROXY", std::nullopt), no_proxy("NO_PROXY", "excluded.invalid"), no_proxy_lower("no_proxy", std::nullopt);
  HttpClient client;
  // Names under .invalid never resolve in public DNS, so a successful answer here must have come
  // through the proxy.
  auto r = send(client, HttpRequest{"GET", "http://api.invalid/items?a=1", {}, std::nullopt});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "proxied");
  auto excluded = send(client, HttpRequest{"GET", "http://excluded.invalid/", {}, std::nullopt});
  EXPECT_FALSE(excluded);  // straight to a host that does not resolve
  std::lock_guard<std::mutex> held(lock);
  // An exact list, so it also proves that the excluded host's request never reached the proxy.
  EXPECT_THAT(targets, ElementsAre("http://api.invalid/items?a=1"));
}

TEST(HttpQueryPairs, AppendsFormEncodedPairs) {
  // A space becomes + and a literal + becomes %2B, so the two stay distinct. An empty value keeps
  // its equals sign, giving "x=". The separator depends on the URL: ? when there is no query, &
  // after an existing one, nothing after a bare ?. The pairs go before a fragment, and an empty
  // list leaves the URL untouched.
  struct Case {
    std::string url;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string expected;
  } cases[] = {
      {"http://h/p", {{"a b", "c+d/é"}, {"x", ""}}, "http://h/p?a+b=c%2Bd%2F%C3%A9&x="},
      {"http://h/p?page=2", {{"k", "v"}}, "http://h/p?page=2&k=v"},
      {"http://h/p?", {{"k", "v"}}, "http://h/p?k=v"},
      {"http://h/p#frag", {{"k", "*-._~"}}, "http://h/p?k=*-._%7E#frag"},
      {"http://h/p", {}, "http://h/p"},
  };
  for (const Case& c : cases) EXPECT_EQ(append_query_pairs(c.url, c.pairs), c.expected) << c.url;
}

}  // namespace
}  // namespace velmora::connectors::test
