// Receiver servers and responder listeners over real loopback HTTP: signature checks with the
// subscription secret, delivery-id deduplication, overflow policies, paths nobody subscribed,
// the limits on what a peer may send, the IP whitelist, and the responder's answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include <thread>

#include "base/digest.h"
#include "base/hex.h"
#include "base/text.h"
#include "connectors/webhook_responder.h"
#include "connectors/webhook_server_registry.h"
#include "engine/runtime_fixture.h"
#include "support/loopback_http.h"
#include "support/loopback_peers.h"

namespace velmora::connectors {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using velmora::test::raw_exchange;

// start() has to come first in a test, as it stores the port that post() connects to. subscribe()
// and drain() find the server by `name_` and the queue by node id.
class WebhookServerTest : public engine::test::RuntimeFixture {
 protected:
  // Servers live as long as the process, their listeners only as long as the runtime of one
  // test: every test (and every repetition) names a server of its own.
  void SetUp() override {
    static int serial = 0;
    name_ = fmt::format("srv-{}-{}", ::testing::UnitTest::GetInstance()->current_test_info()->name(), ++serial);
  }

  // The arguments are taken by value so that they live in the coroutine frame while it runs. Port
  // 0 lets the system pick a free port, which start() asks for afterwards.
  static asio::awaitable<Result<void>> start_on_runtime(std::string name, std::vector<std::string> whitelist) {
    co_return start_webhook_server(name, "127.0.0.1", 0, std::move(whitelist));
  }
  int start(std::vector<std::string> whitelist = {}) {
    auto started = run(start_on_runtime(name_, std::move(whitelist)));
    EXPECT_TRUE(started) << started.error();
    auto port = webhook_server_port(name_);
    EXPECT_TRUE(port.has_value());
    // A missing port has already failed the EXPECT above; 0 merely lets the helper return.
    port_ = port.value_or(0);
    return port_;
  }
  // Fills in the settings a test left empty. A max_buffer of 1 is replaced by 1000, so a queue of
  // one cannot be had through this helper. The ASSERT leaves this function only; the calling test
  // goes on after a failure.
  void subscribe(const std::string& path, const std::string& node, WebhookSubscription sub = {}) {
    sub.node_id = node;
    if (sub.signature_header.empty()) sub.signature_header = "x-hub-signature-256";
    if (sub.overflow_policy.empty()) sub.overflow_policy = "drop_oldest";
    if (sub.max_buffer == 1) sub.max_buffer = 1000;
    ASSERT_TRUE(subscribe_webhook_path(name_, path, std::move(sub)));
  }
  // Each call uses a client of its own, so no connection is shared between posts.
  httplib::Result post(const std::string& path, const std::string& body, httplib::Headers headers = {}) {
    httplib::Client client("127.0.0.1", port_);
    return client.Post(path.c_str(), headers, body, "application/json");
  }
  // Taking an event removes it, so a later drain shows just what arrived since. Tests that loop
  // over cases rely on this to start each case with an empty queue.
  std::vector<WebhookEvent> drain(const std::string& node) {
    std::vector<WebhookEvent> out;
    while (auto e = take_webhook_event(name_, node)) out.push_back(std::move(e->first));
    return out;
  }

  std::string name_;
  int port_ = 0;
};

std::string hmac_hex(std::string_view algo, std::string_view secret, std::string_view body) {
  return hex::encode_lower(digest::hmac_bytes(algo, secret, body).value());
}

// Accepted are upper or lower case hex digits, with or without the "sha256=" prefix. A wrong
// secret, an absent header, 63 digits, digits that are not hex, a prefix of another algorithm and
// an algorithm name in capitals must each give 401 and queue nothing.
TEST_F(WebhookServerTest, SignatureIsCheckedWithTheSubscriptionSecret) {
  start();
  const std::string body = R"({"order":7})";
  struct Case {
    std::string algo;
    std::optional<std::string> header;
    int status;
  };
  const std::string good256 = hmac_hex("sha256", "s3cr3t", body);
  const std::vector<Case> cases{
      {"sha256", "sha256=" + text::to_upper(good256), 200},
      {"sha256", good256, 200},
      {"sha1", hmac_hex("sha1", "s3cr3t", body), 200},
      {"sha256", "sha256=" + hmac_hex("sha256", "other", body), 401},
      {"sha256", std::nullopt, 401},
      {"sha256", "sha256=" + good256.substr(1), 401},
      {"sha256", "sha256=" + good256.substr(0, 62) + "zz", 401},
      {"sha256", "sha1=" + hmac_hex("sha1", "s3cr3t", body), 401},
      {"SHA256", good256, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algo + " " + c.header.value_or("<absent>"));
    WebhookSubscription sub;
    sub.hmac_secret = "s3cr3t";
    sub.signature_algorithm = c.algo;
    // The same body is posted in each case. With deduplication on, its digest would serve as the
    // id and the second accepted post would leave no event.
    sub.dedup_ttl_sec = 0;
    // Subscribing the same path and node again replaces the settings, so each round is checked
    // with its own algorithm.
    subscribe("/signed", "n1", std::move(sub));
    httplib::Headers headers;
    // The subscription names the header in lower case and the post sends it in mixed case, so the
    // lookup must ignore case.
    if (c.header) headers.emplace("X-Hub-Signature-256", *c.header);
    auto r = post("/signed", body, headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    auto events = drain("n1");
    if (c.status == 200) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].signature_valid, std::optional<bool>(true));
      EXPECT_EQ(r->body, R"({"status":"received"})");
    } else {
      EXPECT_TRUE(events.empty());
      EXPECT_EQ(r->body, R"({"status":"invalid_signature"})");
    }
  }
  // Without a secret nothing is checked and the verdict stays absent.
  subscribe("/open", "n2");
  // The signature "sha256=00" would fail any check, so the 200 shows that none was made.
  auto r = post("/open", body, {{"X-Hub-Signature-256", "sha256=00"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto events = drain("n2");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].signature_valid, std::nullopt);
}

TEST_F(WebhookServerTest, RepeatedDeliveriesAreQueuedOnce) {
  start();
  WebhookSubscription sub;
  sub.dedup_ttl_sec = 1;
  subscribe("/d", "n", sub);
  // Both posts are answered 200, yet only the first is queued: the payload kept below is the one
  // with i = 0. A sender cannot tell a repeat from a new delivery.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(post("/d", R"({"i":)" + std::to_string(i) + "}", {{"X-GitHub-Delivery", "abc"}})->status, 200);
  // Identical bodies without a delivery header share their SHA-256 as id.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(post("/d", "same")->status, 200);
  // The id is the "t=" part of the signature header wherever it stands in the list, here second of
  // three, which gives "t=1700".
  EXPECT_EQ(post("/d", "x", {{"Stripe-Other", "1"}, {"X-Stripe-Signature", "v1=aa,t=1700,v0=bb"}})->status, 200);
  auto events = drain("n");
  // Five posts leave three events: one for "abc", one for the repeated body and one for the
  // signature time.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event_id, "abc");
  EXPECT_EQ(events[0].payload, json::Json({{"i", 0}}));
  EXPECT_EQ(events[1].event_id, digest::sha256_hex("same"));
  EXPECT_EQ(events[2].event_id, "t=1700");
  // Once the time to live has passed the same id is taken again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(post("/d", "{}", {{"X-GitHub-Delivery", "abc"}})->status, 200);
  EXPECT_EQ(drain("n").size(), 1u);

  WebhookSubscription off;
  // A time to live of 0 switches deduplication off, so two posts with the id "one" both arrive.
  off.dedup_ttl_sec = 0;
  subscribe("/d", "n", off);
  for (int i = 0; i < 2; ++i) post("/d", "same", {{"X-Webhook-Delivery", "one"}});
  EXPECT_EQ(drain("n").size(), 2u);
}

// An id made from a signature time is not enough to call an event a repeat: two bodies signed at
// t=1700 are both queued, and both carry the event id "t=1700". A delivery id does decide alone,
// so a second body under "d-7" is dropped.
TEST_F(WebhookServerTest, EventsSignedInTheSameSecondAreKeptApart) {
  struct Case {
    std::string name;
    httplib::Headers first, second;
    std::string second_body;
    std::size_t queued;
    std::string event_id;  // of every queued event
  } cases[] = {
      {"one signature time, two bodies", {{"X-Stripe-Signature", "t=1700,v1=aa"}}, {{"X-Stripe-Signature", "t=1700,v1=bb"}},
       R"({"id":2})", 2, "t=1700"},
      {"one signature time, the same body again", {{"X-Stripe-Signature", "t=1700,v1=aa"}},
       {{"X-Stripe-Signature", "t=1700,v1=aa"}}, R"({"id":1})", 1, "t=1700"},
      {"one delivery id, another body", {{"X-GitHub-Delivery", "d-7"}}, {{"X-GitHub-Delivery", "d-7"}}, R"({"id":2})", 1,
       "d-7"},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebhookSubscription sub;
    // An hour is far longer than the test runs, so no id expires between the two posts.
    sub.dedup_ttl_sec = 3600;
    // Subscribing again must also forget the deliveries seen so far. The second case opens with
    // the same header and body as the first one did, and would queue nothing if they were still
    // remembered.
    subscribe("/s", "n", sub);
    EXPECT_EQ(post("/s", R"({"id":1})", c.first)->status, 200);
    EXPECT_EQ(post("/s", c.second_body, c.second)->status, 200);
    auto events = drain("n");
    ASSERT_EQ(events.size(), c.queued);
    for (const WebhookEvent& e : events) EXPECT_EQ(e.event_id, c.event_id);
  }
}

// Three posts go to a queue that holds two. "error" refuses the third with 503, "drop_oldest"
// gives up 1 to take 3, and "keep" answers 200 but leaves 3 out.
TEST_F(WebhookServerTest, FullQueueFollowsTheOverflowPolicy) {
  start();
  for (std::string policy : {"error", "drop_oldest", "keep"}) {
    SCOPED_TRACE(policy);
    WebhookSubscription sub;
    sub.overflow_policy = policy;
    sub.max_buffer = 2;
    // The bodies 1, 2 and 3 come again in each round, so deduplication is kept out of the count.
    sub.dedup_ttl_sec = 0;
    subscribe("/q", "n", sub);
    std::vector<int> statuses;
    std::optional<httplib::Response> last;
    for (int i = 1; i <= 3; ++i) {
      auto res = post("/q", std::to_string(i));
      ASSERT_TRUE(res);
      statuses.push_back(res->status);
      last = *res;
    }
    std::vector<std::string> queued;
    // The bodies were parsed as JSON numbers; compact text turns them back into comparable
    // strings.
    for (auto& e : drain("n")) queued.push_back(json::to_compact(e.payload));
    if (policy == "error") {
      EXPECT_EQ(statuses, (std::vector<int>{200, 200, 503}));
      EXPECT_EQ(last->get_header_value("Retry-After"), "5");
      EXPECT_EQ(last->body, R"({"status":"queue_full"})");
      EXPECT_EQ(queued, (std::vector<std::string>{"1", "2"}));
    } else if (policy == "drop_oldest") {
      EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200}));
      EXPECT_EQ(queued, (std::vector<std::string>{"2", "3"}));
    } else {
      EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200}));
      EXPECT_EQ(queued, (std::vector<std::string>{"1", "2"}));
    }
  }
}

TEST_F(WebhookServerTest, EventsCarryTheCallAndOnlyTheirOwnPath) {
  start();
  subscribe("/a", "node-a");
  subscribe("/b", "node-b");
  // The query string is not part of the path that selects the subscriber. The body "ok" is not
  // JSON and so arrives as a JSON string, as does the empty body sent to /b.
  auto r = post("/a?token=1", "ok", {{"X-GitHub-Event", "push"}, {"X-Custom", "Value 1"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("X-Webhook-Received"), "true");
  EXPECT_EQ(post("/b", "")->status, 200);
  // A path without a subscriber gets the same answer as one with, so the caller does not learn
  // that nobody listens.
  auto nobody = post("/c", "{}");
  EXPECT_EQ(nobody->status, 200);
  EXPECT_EQ(nobody->body, R"({"status":"received"})");

  auto a = drain("node-a");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].path, "/a");
  EXPECT_EQ(a[0].payload, json::Json("ok"));
  EXPECT_EQ(a[0].event_type, "push");
  EXPECT_EQ(a[0].source_ip, "127.0.0.1");
  // Header names are stored in lower case, while the value keeps its case and its blank.
  EXPECT_EQ(a[0].headers.at("x-custom"), "Value 1");
  EXPECT_THAT(a[0].received_at, testing::EndsWith("+00:00"));
  auto b = drain("node-b");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].payload, json::Json(""));

  // A header value outside visible ASCII stays out of the event's headers.
  const std::string answer = raw_exchange(port_, "POST /a HTTP/1.1\r\nHost: x\r\nX-Bin: caf\xc3\xa9\r\nX-Ok: 1\r\n"
                                                 "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
  // The request is accepted in spite of the odd header; just that one entry is left out, and X-Ok
  // beside it stays.
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
  a = drain("node-a");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_FALSE(a[0].headers.contains("x-bin"));
  EXPECT_EQ(a[0].headers.at("x-ok"), "1");

  // The server outlives its subscribers.
  unsubscribe_webhook_node(name_, "node-a");
  EXPECT_EQ(post("/a", "{}")->status, 200);
  EXPECT_TRUE(drain("node-a").empty());
}

TEST_F(WebhookServerTest, ChunkedBodiesAndPersistentConnections) {
  start();
  subscribe("/k", "n", [] {
    WebhookSubscription s;
    s.dedup_ttl_sec = 0;
    return s;
  }());
  // Two requests go out in one write. The first body comes in chunks of 4 and 3 bytes that join to
  // {"a":1}; the chunk extension and the trailer must be read past, or the second request would
  // start at the wrong byte.
  const std::string answer = raw_exchange(port_,
                                          "POST /k HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                          "4\r\n{\"a\"\r\n3;ext=1\r\n:1}\r\n0\r\nX-Trailer: t\r\n\r\n"
                                          "POST /k HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nConnection: close\r\n\r\n7");
  EXPECT_EQ(answer.find("HTTP/1.1 200"), 0u);
  // Searching from position 10 skips the first status line, which begins at 0, so a hit proves a
  // second answer on the same connection.
  EXPECT_NE(answer.find("HTTP/1.1 200", 10), std::string::npos);
  EXPECT_THAT(answer, HasSubstr("Connection: close"));
  auto events = drain("n");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload, json::Json({{"a", 1}}));
  EXPECT_EQ(events[1].payload, json::Json(7));
}

// Sizes must be judged from what is announced: Content-Length 11534336 and the chunk size B00000
// in hex are both 11 MiB, and each gets 413 although the body never follows. Requests whose body
// could be framed in two ways, by length and chunks or by two lengths, are refused with 400. The
// request with the NUL is built with its length of 30, as the literal would otherwise end at that
// byte.
TEST_F(WebhookServerTest, RequestsBeyondTheLimitsAreRefused) {
  start();
  subscribe("/l", "n");
  const std::string big_header(70 * 1024, 'h');
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
  };
  const std::vector<Case> cases{
      {"body over the limit", "POST /l HTTP/1.1\r\nContent-Length: 11534336\r\n\r\n{}", "HTTP/1.1 413"},
      {"chunk over the limit", "POST /l HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nB00000\r\n", "HTTP/1.1 413"},
      {"header block over the limit", "POST /l HTTP/1.1\r\nX-Big: " + big_header + "\r\n\r\n", "HTTP/1.1 431"},
      {"header name with a blank", "POST /l HTTP/1.1\r\nX Bad: 1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 400"},
      {"folded header line", "POST /l HTTP/1.1\r\nX-A: 1\r\n X-Injected: 2\r\n\r\n", "HTTP/1.1 400"},
      {"bare line feed inside a header", "POST /l HTTP/1.1\r\nX-A: 1\nX-Injected: 2\r\n\r\n", "HTTP/1.1 400"},
      {"NUL in a header value", std::string("POST /l HTTP/1.1\r\nX-A: a\0b\r\n\r\n", 30), "HTTP/1.1 400"},
      {"length and chunked together",
       "POST /l HTTP/1.1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 400"},
      {"two different lengths", "POST /l HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}", "HTTP/1.1 400"},
      {"unknown transfer coding", "POST /l HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 501"},
      {"not HTTP/1", "POST /l HTTP/2.0\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(raw_exchange(port_, c.request), StartsWith(c.status_line));
  }
  EXPECT_TRUE(drain("n").empty());
  // A client library's oversized post gets the same answer.
  auto r = post("/l", std::string(11 * 1024 * 1024, 'x'));
  // The server may answer and close while the client is still sending its 11 MiB, and the client
  // then reports no response at all. The status is therefore checked only if one came; that
  // nothing was queued is checked either way.
  if (r) {
    EXPECT_EQ(r->status, 413);
  }
  EXPECT_TRUE(drain("n").empty());
}

TEST_F(WebhookServerTest, WhitelistClosesOtherPeersWithoutAnAnswer) {
  start({"10.0.0.5"});
  subscribe("/w", "n");
  // The connection is made and then closed without a byte, hence the empty string and not "<no
  // connection>".
  EXPECT_EQ(raw_exchange(port_, "POST /w HTTP/1.1\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"), "");
  EXPECT_TRUE(drain("n").empty());
  EXPECT_TRUE(webhook_peer_admitted({"10.0.0.5", "0.0.0.0"}, "127.0.0.1"));
  EXPECT_TRUE(webhook_peer_admitted({}, "127.0.0.1"));
  EXPECT_FALSE(webhook_peer_admitted({"127.0.0.2"}, "127.0.0.1"));
}

TEST_F(WebhookServerTest, SecondServerOnATakenPortReceivesNothing) {
  const int port = start();
  // Static, so that the lambda can use it without a capture. The port is passed as a parameter and
  // so copied into the coroutine frame.
  static std::string second;
  second = name_ + "-second";
  auto started = run([](int p) -> asio::awaitable<Result<void>> {
    co_return start_webhook_server(second, "127.0.0.1", static_cast<std::uint16_t>(p), {});
  }(port));
  // Starting on a taken port still reports success; the failure shows in the missing port below.
  // Code that needs a listening server has to ask for the port, as start() does.
  EXPECT_TRUE(started);
  EXPECT_EQ(webhook_server_port(second), std::nullopt);
  EXPECT_FALSE(subscribe_webhook_path("no-such-server", "/x", WebhookSubscription{}));
}

class HttpListenerTest : public engine::test::RuntimeFixture {};

TEST_F(HttpListenerTest, SilentConnectionsAreClosedAfterTheIdleTime) {
  auto [stop, stop_receiver] = runtime::make_oneshot<runtime::Unit>();
  auto listening = run([](runtime::OneshotReceiver<runtime::Unit> r) -> asio::awaitable<int> {
    auto listener = HttpListener::bind(parse_bind_address("127.0.0.1", 0).value());
    HttpLimits limits;
    // Short enough to pass long before the 15 seconds that the exchange below is given.
    limits.idle_timeout = std::chrono::milliseconds(200);
    (*listener)->start([](const ServedRequest&) { return ServedResponse{}; }, nullptr, limits, std::move(r));
    co_return (*listener)->port();
  }(std::move(stop_receiver)));
  const auto began = std::chrono::steady_clock::now();
  // The blank line that ends the header block is never sent, so the server keeps waiting for the
  // rest until the idle time runs out, and then closes without an answer.
  EXPECT_EQ(raw_exchange(listening, "POST / HTTP/1.1\r\nHost: x\r\n", std::chrono::milliseconds(15000)), "");
  // The elapsed time tells a close by the server from an exchange that merely ran out of its own
  // 15000 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
  // Releasing the stop sender closes the listening socket.
  stop.release();
  // The socket is closed on the runtime some time after the release, so the test keeps trying
  // until a connection is refused.
  EXPECT_TRUE(velmora::test::eventually([&] { return raw_exchange(listening, "GET / HTTP/1.1\r\n\r\n") == "<no connection>"; }));
}

// The method is compared without regard to case, the path exactly: "get" is served and "/Status"
// is not. HEAD gives 204 with headers but no body, and a request that does not match gets a bare
// 404 without the headers.
TEST(ResponderRequest, AnswersOnlyItsPathAndMethods) {
  const ResponderHeaderMap headers{{"X-Data-Ready", "true"}, {"X-Run", "2024-05-01"}};
  ResponderEndpoint endpoint{"/status", {"HEAD", "GET"}, true};
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  const std::vector<Case> cases{
      {"GET", "/status", 200, R"({"X-Data-Ready":"true","X-Run":"2024-05-01"})"},
      {"get", "/status", 200, R"({"X-Data-Ready":"true","X-Run":"2024-05-01"})"},
      {"HEAD", "/status", 204, ""},
      {"POST", "/status", 404, ""},
      {"GET", "/other", 404, ""},
      {"GET", "/Status", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    ServedRequest req;
    req.method = c.method;
    req.path = c.path;
    ServedResponse res = handle_responder_request(req, endpoint, headers);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.headers.empty(), c.status == 404);
  }
  ServedRequest get;
  get.method = "GET";
  get.path = "/status";
  // With the body switched off a GET stays 200 and is simply empty. Switched on with no headers to
  // show, it is the empty object "{}".
  endpoint.expose_body = false;
  ServedResponse res = handle_responder_request(get, endpoint, {});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  endpoint.expose_body = true;
  EXPECT_EQ(handle_responder_request(get, endpoint, {}).body, "{}");
  // An empty method list does not mean any method: even a GET on the right path is then 404.
  endpoint.methods.clear();
  EXPECT_EQ(handle_responder_request(get, endpoint, headers).status, 404);
}

TEST(ResponderRequest, EntriesThatAreNoHeaderAreLeftOut) {
  ResponderEndpoint endpoint{"/status", {"GET"}, true};
  ServedRequest get;
  get.method = "GET";
  get.path = "/status";
  // Three of the four entries cannot be written as a header: one value holds a line break that
  // would start a new header, one name holds a blank, and one value holds a NUL.
  ServedResponse res = handle_responder_request(
      get, endpoint, {{"X-Status", "ok\r\nSet-Cookie: stolen=1"}, {"Bad Name", "1"}, {"X-Nul", std::string("a\0b", 3)}, {"X-Fine", "1"}});
  // X-Fine is the one entry left; the second header is one the responder adds by itself.
  ASSERT_EQ(res.headers.size(), 2u);
  EXPECT_EQ(res.headers[0], (std::pair<std::string, std::string>{"X-Fine", "1"}));
  // The body is built from the same filtered entries, so a refused one does not show up there
  // either.
  EXPECT_EQ(res.body, R"({"X-Fine":"1"})");
}

class ResponderListenerTest : public engine::test::RuntimeFixture {};

TEST_F(ResponderListenerTest, CallersSeeTheCurrentHeadersUntilStopped) {
  // The listener reads the map on the runtime while the test changes it, so the mutex travels with
  // the map. The pair is created in place and filled afterwards, because a mutex cannot be copied
  // or moved.
  auto shared = std::make_shared<std::pair<std::mutex, ResponderHeaderMap>>();
  shared->second = {{"X-Status", "ok"}};
  auto [stop, stop_receiver] = runtime::make_oneshot<runtime::Unit>();
  const int port = run([](std::shared_ptr<std::pair<std::mutex, ResponderHeaderMap>> s,
                          runtime::OneshotReceiver<runtime::Unit> r) -> asio::awaitable<int> {
    auto bound = start_responder_listener(parse_bind_address("127.0.0.1", 0).value(), {"/status", {"GET", "HEAD"}, true},
                                          [s] {
                                            // The copy is made under the lock, so an answer is
                                            // built from one consistent state and the lock is not
                                            // held while it is sent.
                                            std::lock_guard lock(s->first);
                                            return s->second;
                                          },
                                          std::move(r));
    // 0 stands for a failed bind and is caught by the ASSERT_NE that follows.
    co_return bound ? bound->port() : 0;
  }(shared, std::move(stop_receiver)));
  ASSERT_NE(port, 0);
  httplib::Client client("127.0.0.1", port);
  auto r = client.Get("/status?x=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("X-Status"), "ok");
  EXPECT_EQ(r->get_header_value("content-type"), "application/json");
  EXPECT_EQ(r->body, R"({"X-Status":"ok"})");
  {
    // Changed while the listener is running: the HEAD below must already carry "done", which shows
    // that the headers are fetched anew and not kept from the start.
    std::lock_guard lock(shared->first);
    shared->second = {{"X-Status", "done"}};
  }
  auto head = client.Head("/status");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 204);
  EXPECT_EQ(head->get_header_value("X-Status"), "done");
  client.stop();
  // Sending a value stops this listener, just as releasing the sender stops the one in the
  // idle-time test.
  stop.send(runtime::Unit{});
  EXPECT_TRUE(velmora::test::eventually(
      [&] { return raw_exchange(port, "GET /status HTTP/1.1\r\n\r\n") == "<no connection>"; }));
}

}  // namespace
}  // namespace velmora::connectors
