// The source_kafka node: rows made from fetched records, the consumer's requests, and whole
// runs against the test REST proxy peer — read back what sink_kafka published, within the
// message limit, in both embedded formats, and the consumer instance gone at the end whatever
// happened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "nodes/kafka_node_fixture.h"
#include "nodes/kind_lane.h"
#include "support/loopback_http_server.h"
#include "nodes/source_kafka/source_kafka_node.h"

namespace velmora::engine::test {
namespace {

using json::Json;
using nodes::kafka_rest::RestAnswer;
using ::testing::IsEmpty;
using ::testing::StartsWith;

plan::Row record_row(const char* record, bool metadata = false) {
  auto doc = json::parse(record);
  EXPECT_TRUE(doc) << record;
  return nodes::source_kafka::kafka_record_row(doc ? *doc : Json(nullptr), metadata);
}

TEST(SourceKafkaRecords, RowOfOneRecord) {
  // The value's members follow the fixed fields; one named like a field replaces it in place.
  plan::Row row = record_row(R"({"topic":"t","partition":2,"offset":41,"value":{"id":5,"payload":"p"}})");
  EXPECT_EQ(describe_row(row), "payload=p,topic=t,partition=2,offset=41,id=5");

  struct Case {
    const char* record;
    std::string row;
  };
  const Case cases[] = {
      {R"({"value":[1,2],"offset":2.5})", "payload=[1,2],topic=,partition=0,offset=0"},
      {R"({"topic":"","partition":-3,"offset":18446744073709551615})", "payload=,topic=,partition=-3,offset=0"},
      {R"({"topic":7,"value":"text","partition":"1"})", "payload=text,topic=,partition=0,offset=0"},
      {R"([1])", "payload=,topic=,partition=0,offset=0"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_row(record_row(c.record)), c.row) << c.record;

  plan::Row meta =
      record_row(R"({"topic":"t","partition":1,"offset":3,"key":"k1","timestamp":0,"value":{"a":1}})", true);
  EXPECT_EQ(describe_row(meta),
            "payload={\"a\":1},topic=t,partition=1,offset=3,_kafka_topic=t,_kafka_partition=1,_kafka_offset=3,"
            "_kafka_key=k1,_kafka_timestamp=1970-01-01T00:00:00+00:00,a=1");
  EXPECT_EQ(text_field(record_row(R"({"timestamp":1700000000123})", true), "_kafka_timestamp"),
            "2023-11-14T22:13:20.123+00:00");
  // No key gives Null; a timestamp that is no whole number leaves the field out.
  plan::Row bare = record_row(R"({"timestamp":1.5})", true);
  EXPECT_EQ(bare.names(), (std::vector<std::string>{"payload", "topic", "partition", "offset", "_kafka_topic",
                                                    "_kafka_partition", "_kafka_offset", "_kafka_key"}));
  EXPECT_TRUE(bare.values.back().is_null());
}

TEST(SourceKafkaRecords, InstanceNamesOfOneMillisecondDiffer) {
  // Made back to back, the two land in the same millisecond nearly always; the proxy would
  // refuse the second instance of a name in the group.
  const std::string first = nodes::source_kafka::consumer_instance_name();
  const std::string second = nodes::source_kafka::consumer_instance_name();
  EXPECT_THAT(first, ::testing::MatchesRegex("velmora_[0-9]+_[0-9a-f]{8}"));
  EXPECT_NE(first, second);
}

TEST(SourceKafkaRecords, ConsumerRequestsAndAnswers) {
  nodes::source_kafka::ConsumerSettings s;
  s.base = "http://p:1";
  s.group = "my group/1";
  s.instance_name = "velmora_1";
  s.earliest = true;
  s.json_format = false;
  s.poll_timeout_ms = 250;
  auto create = nodes::source_kafka::consumer_creation_call(s);
  EXPECT_EQ(create.url, "http://p:1/consumers/my%20group%2F1");
  EXPECT_EQ(create.body,
            R"({"name":"velmora_1","format":"binary","auto.offset.reset":"earliest","auto.commit.enable":"false"})");
  // The last emitted offset of each topic partition.
  const std::vector<Json> emitted{Json{{"topic", "a"}, {"partition", 0}, {"offset", 4}},
                                  Json{{"topic", "b"}, {"partition", 1}, {"offset", 9}},
                                  Json{{"topic", "a"}, {"partition", 0}, {"offset", 5}}, Json{{"value", 1}}};
  auto commit = nodes::source_kafka::offsets_commit_call("u", emitted);
  EXPECT_EQ(commit.url, "u/offsets");
  EXPECT_EQ(commit.body,
            R"({"offsets":[{"topic":"a","partition":0,"offset":5},{"topic":"b","partition":1,"offset":9}]})");
  auto fetch = nodes::source_kafka::records_fetch_call("http://p:1/consumers/g/instances/i", s);
  EXPECT_EQ(fetch.url, "http://p:1/consumers/g/instances/i/records?timeout=250&max_bytes=1048576");
  EXPECT_EQ(fetch.headers, (decltype(fetch.headers){{"Accept", "application/vnd.kafka.binary.v2+json"}}));
  EXPECT_EQ(nodes::source_kafka::subscription_call("u", {"a", "b"}).body, R"({"topics":["a","b"]})");

  struct Case {
    RestAnswer answer;
    std::string result;
  };
  const Case created[] = {
      {{200, R"({"instance_id":"i","base_uri":"http://x/c/i"})"}, "http://x/c/i"},
      {{409, "taken"}, "Kafka REST: consumer creation error — taken"},
      {{200, "{"}, "Kafka REST: invalid consumer response — "},
      {{200, R"({"base_uri":""})"}, "Kafka REST: base_uri missing in the consumer response"},
      {{200, R"({"base_uri":3})"}, "Kafka REST: base_uri missing in the consumer response"},
  };
  for (const Case& c : created) {
    auto uri = nodes::source_kafka::read_consumer_base_uri(c.answer);
    EXPECT_THAT(uri ? *uri : uri.error(), StartsWith(c.result)) << c.answer.body;
  }
  const Case fetched[] = {
      {{200, "[]"}, "[]"},
      {{200, R"([{"value":1}])"}, R"([{"value":1}])"},
      {{404, "gone"}, "fetch error — gone"},
      {{200, "{}"}, "invalid records — "},
      {{200, "[1"}, "invalid records — "},
  };
  for (const Case& c : fetched) {
    auto records = nodes::source_kafka::read_fetched_records(c.answer);
    EXPECT_THAT(records ? json::to_compact(*records) : records.error(), StartsWith(c.result)) << c.answer.body;
  }
}

class SourceKafkaNode : public KafkaNodeTest {
 protected:
  void SetUp() override {
    KafkaNodeTest::SetUp();
    topic_ = named("orders");
  }
  Json source_props(Json extra) const {
    Json p{{"restProxyUrl", proxy_url_ + "/"},
           {"topics", topic_},
           {"groupId", named("readers")},
           {"offsetMode", "earliest"},
           {"pollTimeout", 200}};
    for (auto& [k, v] : extra.items()) p[k] = v;
    return p;
  }
  // Publishes n rows {id, name} with sink_kafka, the way a flow would.
  void publish(int n, const char* format = "json") {
    Json rows = Json::array();
    for (int i = 1; i <= n; ++i) rows.push_back({{"id", i}, {"name", "row " + std::to_string(i)}});
    auto run =
        run_kafka("sink_kafka", {{"restProxyUrl", proxy_url_}, {"topic", topic_}, {"valueFormat", format}}, rows);
    ASSERT_TRUE(run) << run.error();
    sink().clear();
    mark_ = bus_mark();
  }
  std::string topic_;
};

TEST_F(SourceKafkaNode, ReadsBackWhatTheSinkPublishedWithinTheLimit) {
  publish(150);
  // One fetch, the limit taken from the front; the consumer deleted afterwards.
  auto run = run_kafka("source_kafka", source_props({{"maxMessages", 120}}));
  ASSERT_TRUE(run) << run.error();
  auto rows = out();
  ASSERT_EQ(rows.size(), 120u);
  EXPECT_EQ(describe_row(rows[0]),
            "payload={\"id\":1,\"name\":\"row 1\"},topic=" + topic_ + ",partition=0,offset=0,id=1,name=row 1");
  EXPECT_EQ(int_field(rows[119], "offset"), 119);
  EXPECT_EQ(run->at("k").rows_out, 120u);
  EXPECT_THAT(peer_instances(), IsEmpty());
  EXPECT_EQ(logs("info"), (std::vector<std::string>{"Kafka Source REST — " + proxy_url_ + "/ | topics: " + topic_ +
                                                        " | group: " + named("readers"),
                                                    "Kafka Source REST: 120 records read"}));

  // The group committed what the node emitted, not the whole fetch: the next run of the group
  // reads on from there.
  sink().clear();
  ASSERT_TRUE(run_kafka("source_kafka", source_props({{"topics", " " + topic_ + " ,, "}})));
  EXPECT_EQ(out().size(), 30u);
  EXPECT_EQ(int_field(out().at(0), "offset"), 120);

  // No message wanted: the consumer still comes and goes, no row leaves.
  sink().clear();
  mark_ = bus_mark();
  run = run_kafka("source_kafka", source_props({{"maxMessages", 0}, {"groupId", named("others")}}));
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(out().empty());
  EXPECT_EQ(logs("info").back(), "Kafka Source REST: 0 records read");
  EXPECT_EQ(node_events<monitor::NodeCompleted>("k").at(0).stats.rows_out, 0u);
  EXPECT_THAT(peer_instances(), IsEmpty());
}

TEST_F(SourceKafkaNode, BinaryFormatKeepsKeysAndValuesAsBase64) {
  publish(2, "binary");
  auto run = run_kafka("source_kafka", source_props({{"valueFormat", "binary"}, {"includeMetadata", "true"}}));
  ASSERT_TRUE(run) << run.error();
  auto rows = out();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(base64::decode_strict(text_field(rows[1], "payload")), R"({"id":2,"name":"row 2"})");
  EXPECT_EQ(base64::decode_strict(text_field(rows[1], "_kafka_key")), "2");
  EXPECT_THAT(text_field(rows[1], "_kafka_timestamp"), ::testing::EndsWith("+00:00"));
  EXPECT_THAT(peer_instances(), IsEmpty());
}

TEST_F(SourceKafkaNode, FailuresBeforeTheConsumerExists) {
  struct Case {
    Json props;
    std::string message;
  };
  const std::string no_proxy =
      "]: Kafka is not available in this version (the native protocol is not implemented and no REST Proxy is "
      "configured)";
  const Case cases[] = {
      {{{"topics", "a, b"}}, "Kafka Source [a, b" + no_proxy},
      {{{"groupId", "g"}}, "Kafka Source [topic not configured" + no_proxy},
      {{{"restProxyUrl", proxy_url_}, {"topics", " , ,"}}, "source_kafka k: no topic configured"},
      {{{"restProxyUrl", closed_proxy_url()}, {"topics", "t"}}, "Kafka REST: consumer creation — "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    mark_ = bus_mark();
    auto run = run_kafka("source_kafka", c.props);
    ASSERT_FALSE(run);
    EXPECT_THAT(run.error(), StartsWith("Node k failed: " + c.message));
    EXPECT_THAT(failures(), ElementsPublished(run.error().substr(std::string("Node k failed: ").size())));
  }
}

TEST_F(SourceKafkaNode, ConsumerIsDeletedAfterAFailedFetch) {
  publish(3);
  const std::string instances = "/consumers/" + named("readers") + "/instances/";
  ASSERT_EQ(
      peer_post("/_test/fault", {{"method", "GET"}, {"path_contains", instances}, {"status", 500}, {"body", "boom"}}),
      204);
  auto run = run_kafka("source_kafka", source_props(Json::object()));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "Node k failed: Kafka Source REST: fetch error — boom");
  EXPECT_THAT(failures(), ElementsPublished("Kafka Source REST: fetch error — boom"));
  EXPECT_TRUE(out().empty());
  EXPECT_THAT(peer_instances(), IsEmpty());

  // A refused subscription is not looked at: the fetch still runs (and finds nothing).
  ASSERT_EQ(peer_post("/_test/fault", {{"method", "POST"}, {"path_contains", instances}, {"status", 500}}), 204);
  sink().clear();
  ASSERT_TRUE(run_kafka("source_kafka", source_props(Json::object())));
  EXPECT_TRUE(out().empty());
  EXPECT_THAT(peer_instances(), IsEmpty());
}

TEST_F(SourceKafkaNode, ConsumerIsDeletedWhenTheRunStopsItWhileFetching) {
  // The proxy holds the fetch open for 20 s; the node's time limit ends it after one.
  auto run = run_kafka("source_kafka", source_props({{"pollTimeout", 20000}, {"topics", named("quiet")}}), nullptr,
                       advanced({{"maxRunSec", "1"}}));
  ASSERT_FALSE(run);
  EXPECT_TRUE(eventually([&] { return peer_instances().empty(); }, std::chrono::seconds(5)));
}

// A proxy that checks its credentials on every request, as a proxy behind authentication
// does; it names its consumer instance by a URL of its own, without the user info.
class SourceKafkaBehindCredentials : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    auto checked = [this](std::function<void(httplib::Response&)> answer) {
      return [this, answer](const httplib::Request& req, httplib::Response& res) {
        {
          std::lock_guard<std::mutex> held(lock_);
          seen_.push_back(req.method + " " + req.path + " " + req.get_header_value("Authorization"));
        }
        if (req.get_header_value("Authorization") != "Basic " + base64::encode("svc:pa:ss w")) {
          res.status = 401;
          return;
        }
        answer(res);
      };
    };
    const std::string instance = "/consumers/g/instances/i";
    peer_.server.Post("/consumers/g", checked([this, instance](httplib::Response& res) {
      res.set_content(json::to_compact(Json{{"instance_id", "i"}, {"base_uri", peer_.url(instance)}}), kafka_type);
    }));
    peer_.server.Post(instance + "/subscription", checked([](httplib::Response& res) { res.status = 204; }));
    peer_.server.Get(instance + "/records", checked([](httplib::Response& res) {
      res.set_content(R"([{"topic":"t","partition":0,"offset":0,"value":{"id":1}}])", kafka_type);
    }));
    peer_.server.Post(instance + "/offsets", checked([](httplib::Response& res) { res.status = 204; }));
    peer_.server.Delete(instance, checked([](httplib::Response& res) { res.status = 204; }));
    peer_.start();
  }
  static constexpr const char* kafka_type = "application/vnd.kafka.v2+json";

  velmora::test::LoopbackHttpServer peer_;
  std::mutex lock_;
  std::vector<std::string> seen_;
};

TEST_F(SourceKafkaBehindCredentials, EveryRequestToTheProxyCarriesThem) {
  const std::string proxy = fmt::format("http://svc:pa%3Ass%20w@127.0.0.1:{}/", peer_.port());
  auto run = run_session(
      kind_lane("n", "source_kafka", Json{{"restProxyUrl", proxy}, {"topics", "t"}, {"groupId", "g"}, {"pollTimeout", 100}}));
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(sink().rows_of("c").size(), 1u);
  const std::string auth = "Basic " + base64::encode("svc:pa:ss w");
  std::lock_guard<std::mutex> held(lock_);
  EXPECT_EQ(seen_, (std::vector<std::string>{"POST /consumers/g " + auth, "POST /consumers/g/instances/i/subscription " + auth,
                                             "GET /consumers/g/instances/i/records " + auth,
                                             "POST /consumers/g/instances/i/offsets " + auth,
                                             "DELETE /consumers/g/instances/i " + auth}));
}

}  // namespace
}  // namespace velmora::engine::test
