// The webhook_receiver node in lane sessions, called over loopback HTTP from a client thread:
// rows for accepted calls (signed, deduplicated), two receivers sharing one server, and the
// end of the listening window or of the run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include <thread>

#include "base/digest.h"
#include "base/hex.h"
#include "engine/engine_fixture.h"
#include "nodes/webhook_receiver/webhook_receiver_node.h"
#include "support/loopback_http.h"
#include "support/loopback_peers.h"
#include "support/node_props.h"

namespace velmora::engine::test {
namespace {

using json::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The session blocks the test's own thread, so calls come from a client thread that waits for the
// port, posts, waits for the rows to reach the collector and then cancels token_ to end the run.
// The rows and events are checked after the join.
class WebhookReceiverNode : public EngineTest {
 protected:
  // Servers outlive the runtime of one test: each test's receivers name servers of their own.
  plan::NodePlan receiver(const std::string& id, Json props, Json resource = nullptr, std::string resource_id = "") {
    Json spec{{"props", std::move(props)}};
    // Both members are left out unless given. Without a resource id the receiver's server goes by
    // the node id, as the settings test at the end shows.
    if (!resource.is_null()) spec["resource"] = std::move(resource);
    if (!resource_id.empty()) spec["resourceId"] = std::move(resource_id);
    return node(id, "webhook_receiver", Json::object(), std::move(spec));
  }
  // Waits until something answers on the port (the node has started its server).
  static bool listening(int port) {
    // Any answer counts, an error status too. No receiver here uses the path /probe, so the probe
    // adds no row, and "Connection: close" lets the exchange end instead of leaving the connection
    // open.
    return velmora::test::eventually(
        [&] { return velmora::test::raw_exchange(port, "GET /probe HTTP/1.1\r\nConnection: close\r\n\r\n") != "<no connection>"; });
  }
  std::vector<std::string> logs(const std::string& node_id, const std::string& level) {
    // Collects the messages of one level in the order the events came, which the tests rely on
    // when they look at the front.
    std::vector<std::string> found;
    for (auto& e : node_events<monitor::NodeLog>(node_id))
      if (e.level == level) found.push_back(e.message);
    return found;
  }
};

TEST_F(WebhookReceiverNode, SignedCallsBecomeRowsOnceUntilTermination) {
  // The port is chosen up front because the client thread has to know it before the node has
  // started its server.
  const int port = velmora::test::closed_loopback_port();
  // The body brings an event_id of its own, which collides with a field the node writes; the
  // checks on the first row show which one wins.
  const std::string body = R"({"a":1,"event_id":"x"})";
  // The signature is an HMAC over the exact bytes of the body, so the same text must be posted
  // unchanged for it to hold.
  const std::string sig = "sha256=" + hex::encode_lower(digest::hmac_bytes("sha256", "topsecret", body).value());
  std::thread client([&] {
    ASSERT_TRUE(listening(port));
    httplib::Client c("127.0.0.1", port);
    // The delivery id is what marks the second call as a repeat, and the event header ends up in
    // event_type.
    httplib::Headers good{{"X-Hub-Signature-256", sig}, {"X-GitHub-Delivery", "d-1"}, {"X-GitHub-Event", "push"}};
    // A repeat is answered 200 like the first call but adds no row; the count of two rows below
    // depends on that.
    EXPECT_EQ(c.Post("/hooks", good, body, "application/json")->status, 200);
    EXPECT_EQ(c.Post("/hooks", good, body, "application/json")->status, 200);  // the same delivery again
    // Two ways to be refused: first a digest that is wrong for this body, then a digest that is
    // right for another body.
    EXPECT_EQ(c.Post("/hooks", {{"X-Hub-Signature-256", "sha256=00"}}, body, "application/json")->status, 401);
    EXPECT_EQ(c.Post("/hooks", {{"X-Hub-Signature-256", sig}}, "[1,2]", "application/json")->status, 401);
    const std::string other = "[1,2]";
    // This signature goes without the "sha256=" prefix, and the call is accepted all the same.
    const std::string other_sig = hex::encode_lower(digest::hmac_bytes("sha256", "topsecret", other).value());
    EXPECT_EQ(c.Post("/hooks", {{"X-Hub-Signature-256", other_sig}}, other, "application/json")->status, 200);
    // Cancelling before both rows have arrived would make the row count a matter of timing.
    EXPECT_TRUE(velmora::test::eventually([] { return sink().rows_of("c").size() >= 2; }));
    token_.cancel();
  });
  // The path is given as "hooks" without a slash, yet the calls go to /hooks: the settings add the
  // slash.
  auto r = run_session(lane("L",
                            {receiver("r", {{"port", port}, {"path", "hooks"}, {"hmacSecret", "topsecret"}, {"pollIntervalMs", 5}}),
                             node("c", "test_collector")},
                            {edge("r", "output", "c", "input")}));
  client.join();
  ASSERT_TRUE(r) << r.error();
  auto rows = sink().rows_of("c");
  ASSERT_EQ(rows.size(), 2u);
  // The eight fixed fields come first in this order, then the payload members whose names are
  // still free. Here that is only "a", since event_id is already taken.
  EXPECT_THAT(rows[0].names(), ElementsAre("event_id", "event_type", "source_ip", "webhook_path", "payload", "headers",
                                           "received_at", "signature_valid", "a"));
  // A value taken over from the payload keeps its JSON form, so the text carries its quotes.
  EXPECT_EQ(plan::value_to_text(rows[0].values[0]), "\"x\"");  // the payload's member took the field's place
  EXPECT_EQ(text_field(rows[0], "event_type"), "push");
  EXPECT_EQ(text_field(rows[0], "source_ip"), "127.0.0.1");
  EXPECT_EQ(text_field(rows[0], "webhook_path"), "/hooks");
  // The checks by position follow the names above: 4 is the payload, 7 signature_valid and 8 the
  // added "a".
  EXPECT_EQ(plan::value_to_text(rows[0].values[4]), body);
  EXPECT_EQ(plan::value_to_text(rows[0].values[7]), "true");
  EXPECT_EQ(plan::value_to_text(rows[0].values[8]), "1");
  EXPECT_EQ(rows[1].size(), 8u);  // an array payload adds no fields
  // Without a delivery header the event id is the SHA-256 of the body.
  EXPECT_EQ(text_field(rows[1], "event_id"), digest::sha256_hex("[1,2]"));

  auto done = node_events<monitor::NodeCompleted>("r");
  ASSERT_EQ(done.size(), 1u);
  // Five calls were posted but two became rows; the repeat and the two refused calls are not
  // counted, and calls do not count as rows in.
  EXPECT_EQ(done[0].stats.rows_out, 2u);
  EXPECT_EQ(done[0].stats.rows_in, 0u);
  EXPECT_THAT(logs("r", "ok"), ElementsAre("Webhook Receiver: terminato — 2 eventi"));
  EXPECT_THAT(logs("r", "info").front(), ::testing::StartsWith("Webhook Receiver — server r | path /hooks | porta "));
  // The secret never reaches the panel.
  for (auto& e : node_events<monitor::NodeLog>("r")) EXPECT_EQ(e.message.find("topsecret"), std::string::npos);
}

TEST_F(WebhookReceiverNode, TwoReceiversShareTheServerOfTheirResource) {
  const int port = velmora::test::closed_loopback_port();
  // The port sits in the resource, and both receivers name the same resource id, which makes them
  // share one server.
  const Json resource{{"port", port}};
  std::thread client([&] {
    ASSERT_TRUE(listening(port));
    httplib::Client c("127.0.0.1", port);
    // Both nodes must have subscribed before the calls count.
    ASSERT_TRUE(velmora::test::eventually([&] {
      // An answer on the port proves only that one of the two nodes has started the server. Two
      // info lines from each node show that the other has got as far.
      return logs("ra", "info").size() >= 2 && logs("rb", "info").size() >= 2;
    }));
    EXPECT_EQ(c.Post("/a", R"({"to":"a"})", "application/json")->status, 200);
    EXPECT_EQ(c.Post("/b", R"({"to":"b"})", "application/json")->status, 200);
    // Each call feeds a different collector, so the two are added up before the run is ended.
    EXPECT_TRUE(velmora::test::eventually([] { return sink().rows_of("ca").size() + sink().rows_of("cb").size() >= 2; }));
    token_.cancel();
  });
  // "ra" also sets port 1 in its own props; the calls still arrive on the other port because the
  // resource's value wins. The run id in the resource name keeps this server apart from those of
  // other tests.
  auto r = run_session(lane("L",
                            {receiver("ra", {{"path", "/a"}, {"pollIntervalMs", 20}, {"port", 1}}, resource, "shared-hooks-" + run_id_),
                             receiver("rb", {{"path", "/b"}, {"pollIntervalMs", 20}}, resource, "shared-hooks-" + run_id_),
                             node("ca", "test_collector"), node("cb", "test_collector")},
                            {edge("ra", "output", "ca", "input"), edge("rb", "output", "cb", "input")}));
  client.join();
  ASSERT_TRUE(r) << r.error();
  auto a = sink().rows_of("ca");
  auto b = sink().rows_of("cb");
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  // The quotes belong to the value, as payload members stay in JSON form. With one row in each
  // collector this shows that calls are split by path and not sent to both nodes.
  EXPECT_EQ(text_field(a[0], "to"), "\"a\"");
  EXPECT_EQ(text_field(b[0], "to"), "\"b\"");
}

TEST_F(WebhookReceiverNode, ListeningWindowEndsTheNode) {
  const int port = velmora::test::closed_loopback_port();
  // Nothing cancels this run: the window of 1 second has to end it, and it ends as a success
  // without any call.
  auto r = run_session(lane("L", {receiver("rw", {{"port", port}, {"listenSec", 1}, {"pollIntervalMs", 20}}), node("c", "test_collector")},
                            {edge("rw", "output", "c", "input")}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(sink().rows_of("c").empty());
  auto done = node_events<monitor::NodeCompleted>("rw");
  ASSERT_EQ(done.size(), 1u);
  // Only the lower bound is checked, since a busy machine may take longer but the window must not
  // close early.
  EXPECT_GE(done[0].stats.elapsed_ms, 1000u);
  EXPECT_THAT(logs("rw", "ok"), ElementsAre("Webhook Receiver: terminato — 0 eventi"));
}

TEST_F(WebhookReceiverNode, WithoutAnOutputNoServerStarts) {
  const int port = velmora::test::closed_loopback_port();
  // There is no edge from the output, no window and no cancel, so the session returns only because
  // the node gives up at once.
  auto r = run_session(lane("L", {receiver("rn", {{"port", port}})}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(velmora::test::raw_exchange(port, "GET / HTTP/1.1\r\n\r\n"), "<no connection>");
  // Not even the opening line is logged when the node has nobody to send to.
  EXPECT_TRUE(node_events<monitor::NodeLog>("rn").empty());
}

TEST_F(WebhookReceiverNode, CallerCredentialsStayInTheRowButAreMaskedEverywhereElse) {
  const int port = velmora::test::closed_loopback_port();
  // The run id makes the token unique to this run, so a search of the written events cannot hit it
  // by chance.
  const std::string token = "tok-" + run_id_ + "-7f3a9c";
  const std::string cookie = "session=ck-55d1e0";
  const std::string proxy = "Basic cHJveHk6c2VjcmV0LTk5";
  const std::string signature = "sha256=9a8b7c6d5e4f";
  std::thread client([&] {
    ASSERT_TRUE(listening(port));
    httplib::Client c("127.0.0.1", port);
    httplib::Headers headers{{"Authorization", "Bearer " + token}, {"Cookie", cookie}, {"Proxy-Authorization", proxy},
                             {"X-Signature", signature}, {"X-Plain", "visible-value"}};
    // The payload repeats the token without the "Bearer " in front, so hiding the header value as
    // a whole would not be enough to keep it out of the events.
    EXPECT_EQ(c.Post("/creds", headers, R"({"echo":")" + token + R"("})", "application/json")->status, 200);
    EXPECT_TRUE(velmora::test::eventually([] { return sink().rows_of("c").size() >= 1; }));
    token_.cancel();
  });
  // No hmacSecret is set, so the signature is not checked and the call gets 200; sigHeader matters
  // here because it names one more header to mask. The log node writes the row into the events,
  // and its large maxChars keeps a cut-off text from hiding a value that was not masked.
  auto r = run_session(lane("L",
                            {receiver("rc", {{"port", port}, {"path", "/creds"}, {"sigHeader", "X-Signature"}, {"pollIntervalMs", 20}}),
                             node("log", "log", Json::object(), Json{{"props", {{"maxChars", 100000}}}}), node("c", "test_collector")},
                            {edge("rc", "output", "log", "input"), edge("log", "output", "c", "input")}));
  client.join();
  ASSERT_TRUE(r) << r.error();
  auto rows = sink().rows_of("c");
  ASSERT_EQ(rows.size(), 1u);
  // The flow gets the values as sent.
  const Json headers = Json::parse(plan::value_to_text(rows[0].values[5]));
  // Header names arrive in the row in lower case, whatever the caller wrote.
  EXPECT_EQ(headers["authorization"], "Bearer " + token);
  EXPECT_EQ(headers["cookie"], cookie);
  EXPECT_EQ(headers["proxy-authorization"], proxy);
  EXPECT_EQ(headers["x-signature"], signature);
  // What the run writes shows none of them, not even the token alone in the payload.
  std::string written;
  // All events of the run are joined as JSON text. A row's headers are JSON inside a message, so
  // their quotes are escaped once more, which is why the mask is looked for with backslashes.
  for (const auto& e : events()) written += monitor::event_to_json(e).dump() + "\n";
  for (const std::string& secret : {token, cookie, proxy, signature}) EXPECT_EQ(written.find(secret), std::string::npos) << written;
  EXPECT_THAT(written, HasSubstr(R"(\"authorization\":\"***\")"));
  // The plain header must show up, or the searches above would also pass if the row had never been
  // logged.
  EXPECT_THAT(written, HasSubstr("visible-value"));
}

TEST_F(WebhookReceiverNode, ListensOnEveryInterfaceUnlessBoundToOne) {
  struct Case {
    std::string node_id;
    std::string bind_address;  // empty: the default
    std::string bound;
    bool reached_on_other_loopback;
  } cases[] = {
      {"any-if-" + run_id_, "", "0.0.0.0", true},
      {"one-if-" + run_id_, "127.0.0.1", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node_id);
    // One test runs several sessions, so each case starts with an empty collector, a new mark on
    // the event bus and a new token. The old token was cancelled by the case before and would end
    // this run at once.
    sink().clear();
    mark_ = bus_mark();
    token_ = new_token();
    const int port = velmora::test::closed_loopback_port();
    Json props{{"port", port}, {"pollIntervalMs", 20}};
    if (!c.bind_address.empty()) props["bindAddress"] = c.bind_address;
    std::thread client([&] {
      EXPECT_TRUE(listening(port));
      // Another address of this machine than the one every listener answers on.
      httplib::Client other("127.0.0.2", port);
      auto res = other.Post("/webhook", "{}", "application/json");
      EXPECT_EQ(static_cast<bool>(res), c.reached_on_other_loopback);
      // Only a call that got through can produce a row to wait for.
      if (res) EXPECT_TRUE(velmora::test::eventually([] { return sink().rows_of("c").size() >= 1; }));
      // Cancelled in both cases, as the session would otherwise go on listening.
      token_.cancel();
    });
    auto r = run_session(lane("L", {receiver(c.node_id, props), node("c", "test_collector")},
                              {edge(c.node_id, "output", "c", "input")}));
    client.join();
    ASSERT_TRUE(r) << r.error();
    EXPECT_THAT(logs(c.node_id, "info"),
                ::testing::Contains(fmt::format("Webhook Receiver: listening on http://{}:{}/webhook", c.bound, port)));
  }
}

TEST_F(WebhookReceiverNode, WarnsWhenAnyoneMayCallUnsigned) {
  struct Case {
    std::string node_id;
    Json props;
    Json resource;
    bool warned;
  } cases[] = {
      {"open-" + run_id_, Json::object(), nullptr, true},
      {"signed-" + run_id_, {{"hmacSecret", "s3cret-value"}}, nullptr, false},
      {"listed-" + run_id_, Json::object(), {{"ipWhitelist", "127.0.0.1"}}, false},
      {"listed-all-" + run_id_, Json::object(), {{"ipWhitelist", "0.0.0.0"}}, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.node_id);
    mark_ = bus_mark();
    Json props = c.props;
    // Nobody calls these receivers, so no port has to be known beforehand. Where there is a
    // resource it needs the 0 as well, because its port goes before the one in the props.
    props["port"] = 0;
    if (!c.resource.is_null()) c.resource["port"] = 0;
    token_ = new_token();
    std::thread stopper([&] {
      // The warning comes before the listening line.
      EXPECT_TRUE(velmora::test::eventually([&] {
        // Once this line is out, a warning would be there already, so the count after the join is
        // final also for the cases that expect none.
        for (const std::string& line : logs(c.node_id, "info"))
          if (line.starts_with("Webhook Receiver: listening on")) return true;
        return false;
      }));
      token_.cancel();
    });
    // The resource id goes in only together with a resource; otherwise the server is named after
    // the node.
    auto r = run_session(lane("L", {receiver(c.node_id, props, c.resource, c.resource.is_null() ? "" : c.node_id),
                                    node("c", "test_collector")},
                              {edge(c.node_id, "output", "c", "input")}));
    stopper.join();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(logs(c.node_id, "warn").size(), c.warned ? 1u : 0u);
  }
}

TEST(WebhookReceiverSettings, DefaultsResourceAndLimits) {
  auto s = nodes::webhook_receiver::read_webhook_receiver_settings(velmora::test::spec_of(Json::object()), "n1");
  EXPECT_EQ(s.server_name, "n1");
  EXPECT_EQ(s.bind_address, "0.0.0.0");
  EXPECT_EQ(s.port, 9110);
  EXPECT_EQ(s.sig_header, "X-Hub-Signature-256");
  EXPECT_EQ(s.poll_interval_ms, 200u);

  // The port is set twice, as 9300 in the props and as the text "9200" in the resource; the
  // resource wins and its text is read as a number.
  auto spec = plan::read_node_spec(Json{{"props", {{"port", 9300}, {"pollIntervalMs", 5}, {"maxBuffer", 0}, {"path", "in"}}},
                                        {"resource", {{"port", "9200"}, {"ipWhitelist", " 10.0.0.5 \n\n0.0.0.0\n"}, {"sigAlgo", "sha1"}}},
                                        {"resourceId", "res-1"}});
  // Stops here if the spec was not read, since it is dereferenced next.
  ASSERT_TRUE(spec);
  s = nodes::webhook_receiver::read_webhook_receiver_settings(*spec, "n1");
  EXPECT_EQ(s.server_name, "res-1");
  EXPECT_EQ(s.port, 9200);
  // One address to a line: blanks around it are trimmed and the empty line is dropped.
  EXPECT_THAT(s.ip_whitelist, ElementsAre("10.0.0.5", "0.0.0.0"));
  EXPECT_EQ(s.sig_algo, "sha1");
  // Values below the limits are raised and not refused: the interval goes from 5 to 20 ms, and the
  // buffer below from 0 to 1. The signed test above, which asks for 5, therefore also polls at 20.
  EXPECT_EQ(s.poll_interval_ms, 20u);
  EXPECT_EQ(s.max_buffer, 1u);
  EXPECT_EQ(s.path, "/in");
}

}  // namespace
}  // namespace velmora::engine::test
