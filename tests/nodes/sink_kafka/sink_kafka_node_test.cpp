// The sink_kafka node: records built from rows (keys, binary form), the proxy's answers read
// into a published count, and whole runs against the test REST proxy peer — batches of at most
// 100, the summary row, the failures with and without a proxy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "base/base64.h"
#include "nodes/kafka_node_fixture.h"
#include "nodes/sink_kafka/sink_kafka_node.h"

namespace velmora::engine::test {
namespace {

using json::Json;
using nodes::kafka_rest::RestAnswer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks the Kafka sink at two levels. The first tests call its helper functions directly: rows
// become records, records become a produce request, and the proxy's answer becomes a published
// count or an error. The later tests run the whole node and compare what the test peer received
// with the summary row, logs and failure events. A run of more than 100 rows exercises the batch
// split, and the failure cases show that a failed batch ends the run.
plan::Row row_of(Json fields) {
  plan::Row row = plan::new_empty_row();
  for (auto& [name, value] : fields.items()) plan::put_row_field(row, name, plan::value_from_json(value));
  return row;
}

Json numbered_rows(int n) {
  Json rows = Json::array();
  // Ids start at 1, and callers choose n for the batches it yields: 250 rows give 100, 100 and 50.
  for (int i = 1; i <= n; ++i) rows.push_back({{"id", i}, {"name", "row " + std::to_string(i)}});
  return rows;
}

TEST(SinkKafkaRecords, KeysByKeyTypeAndTheRowAsValue) {
  // The first row has no id, so keying by id must cope with a missing field; the second holds an
  // explicit null that has to survive in the value.
  const std::vector<plan::Row> rows{row_of({{"name", "a"}, {"n", 1}}), row_of({{"id", 7}, {"x", nullptr}})};
  auto by_field = nodes::sink_kafka::make_kafka_records(rows, "field", "id");
  ASSERT_EQ(by_field.size(), 2u);
  // A missing key field gives a null key and the record is still produced. A number is turned into
  // text, so id 7 becomes "7".
  EXPECT_TRUE(by_field[0]["key"].is_null());
  EXPECT_EQ(by_field[1]["key"], "7");
  EXPECT_EQ(json::to_compact(by_field[0]), R"({"key":null,"value":{"name":"a","n":1}})");
  EXPECT_EQ(json::to_compact(by_field[1]["value"]), R"({"id":7,"x":null})");
  EXPECT_EQ(nodes::sink_kafka::make_kafka_records(rows, "field", "name")[0]["key"], "a");
  // An empty field name also yields a null key, and the key type "none" ignores the field name
  // even when the row has that field.
  EXPECT_TRUE(nodes::sink_kafka::make_kafka_records(rows, "field", "")[1]["key"].is_null());
  EXPECT_TRUE(nodes::sink_kafka::make_kafka_records(rows, "none", "id")[1]["key"].is_null());

  auto by_uuid = nodes::sink_kafka::make_kafka_records(rows, "uuid", "id");
  std::set<std::string> keys;
  for (const Json& r : by_uuid) {
    const std::string key = r["key"].get<std::string>();
    // The text form of a UUID is 32 hex digits and 4 dashes, 36 characters; upper-case digits
    // would fail the next check.
    EXPECT_EQ(key.size(), 36u);
    for (char c : key) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-') << key;
    keys.insert(key);
  }
  // Two distinct keys for two rows show that a key is generated per record and not once per call.
  EXPECT_EQ(keys.size(), 2u);

  // The binary form carries the key's text and the value's JSON text as base64.
  nodes::sink_kafka::encode_binary_records(by_field);
  // Encoding works in place on the same records and leaves a null key null, not the base64 of some
  // text.
  EXPECT_TRUE(by_field[0]["key"].is_null());
  EXPECT_EQ(base64::decode_strict(by_field[1]["key"].get<std::string>()), "7");
  EXPECT_EQ(base64::decode_strict(by_field[1]["value"].get<std::string>()), R"({"id":7,"x":null})");
}

TEST(SinkKafkaRecords, PublishedCountFromTheProxyAnswer) {
  // Builds the proxy's answer with the accepted entries first and the refused ones after them, so
  // offsets(97, 3) describes a batch of 100.
  auto offsets = [](int ok, int refused) {
    Json list = Json::array();
    for (int i = 0; i < ok; ++i)
      list.push_back({{"partition", 0}, {"offset", i}, {"error_code", nullptr}, {"error", nullptr}});
    for (int i = 0; i < refused; ++i)
      list.push_back({{"partition", nullptr}, {"offset", nullptr}, {"error_code", 50003}, {"error", "broker down"}});
    return json::to_compact(Json{{"offsets", list}});
  };
  struct Case {
    long status;
    std::string body;
    std::uint64_t count;
    // An empty text marks a case expected to succeed; count is compared only then.
    std::string error;
  };
  // For a 2xx answer, a readable offsets list decides the count, so 99 entries give 99 even though
  // 100 were sent. When the body is empty, is not JSON or has no usable list, the number sent is
  // taken instead. A refused entry turns the whole answer into an error, and an error status puts
  // the body, even an empty one, into the message.
  const Case cases[] = {
      {200, offsets(100, 0), 100, ""},
      {200, offsets(99, 0), 99, ""},
      {200, "", 100, ""},
      {204, "not json", 100, ""},
      {200, R"({"offsets":"many"})", 100, ""},
      {200, "[1,2]", 100, ""},
      // Records the proxy could not write are not published, whatever the status says.
      {200, offsets(97, 3), 0, "Kafka REST Sink: batch send error — 3 of 100 records refused: broker down"},
      {422, R"({"error_code":42205,"message":"bad"})", 0,
       R"(Kafka REST Sink: batch send error — {"error_code":42205,"message":"bad"})"},
      {500, "", 0, "Kafka REST Sink: batch send error — "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The 100 is the number of records sent: the fallback count and the total in "3 of 100 records
    // refused".
    auto count = nodes::sink_kafka::read_published_count(RestAnswer{c.status, c.body}, 100);
    if (c.error.empty()) {
      ASSERT_TRUE(count) << count.error();
      EXPECT_EQ(*count, c.count);
    } else {
      ASSERT_FALSE(count);
      EXPECT_EQ(count.error(), c.error);
    }
  }
}

TEST(SinkKafkaRecords, ProduceRequestNamesTheTopicAsOneSegment) {
  const std::vector<Json> records{Json{{"key", nullptr}, {"value", {{"a", 1}}}}};
  // The slashes and the space in the topic must be escaped. Left raw, the slashes would split the
  // name into several path segments and the ".." could be resolved away, addressing another
  // resource.
  auto call = nodes::sink_kafka::produce_call("http://p:1", "a/../b c", false, records);
  EXPECT_EQ(call.method, "POST");
  EXPECT_EQ(call.url, "http://p:1/topics/a%2F..%2Fb%20c");
  EXPECT_EQ(call.headers, (decltype(call.headers){{"Content-Type", "application/vnd.kafka.binary.v2+json"},
                                                  {"Accept", "application/vnd.kafka.v2+json"}}));
  // The records are serialised as they were passed in; base64 is a separate step, done by
  // encode_binary_records.
  EXPECT_EQ(call.body, R"({"records":[{"key":null,"value":{"a":1}}]})");
}

// Adds nothing to the fixture but gives these tests their own suite name.
class SinkKafkaNode : public KafkaNodeTest {};

TEST_F(SinkKafkaNode, PublishesInBatchesOfAHundredAndSummarises) {
  // Credentials in the proxy URL are used, never shown.
  std::string with_login = proxy_url_;
  // The login goes right after "://", three characters past the match, where a URL carries its
  // user info.
  with_login.insert(with_login.find("://") + 3, "kafka:s3cret@");
  const std::string topic = named("orders");
  // The two extra slashes at the end of the URL must not break the topic path. The log expected
  // below keeps them but has lost the login.
  auto run = run_kafka("sink_kafka", {{"restProxyUrl", with_login + "//"}, {"topic", topic}}, numbered_rows(250));
  ASSERT_TRUE(run) << run.error();
  const std::string json_type = "application/vnd.kafka.json.v2+json";
  EXPECT_EQ(peer_produced(topic),
            (std::vector<std::pair<std::string, int>>{{json_type, 100}, {json_type, 100}, {json_type, 50}}));
  EXPECT_EQ(peer_records(topic), 250);

  auto rows = out();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].names(), (std::vector<std::string>{"_kafka_published", "topic", "completed_at"}));
  // The summary totals the three batches, 100 + 100 + 50.
  EXPECT_EQ(int_field(rows[0], "_kafka_published"), 250);
  EXPECT_EQ(text_field(rows[0], "topic"), topic);
  EXPECT_THAT(text_field(rows[0], "completed_at"), ::testing::EndsWith("+00:00"));
  EXPECT_EQ(run->at("k").rows_in, 250u);
  // The output count is the single summary row, not the 250 published records.
  EXPECT_EQ(run->at("k").rows_out, 1u);
  EXPECT_EQ(logs("info"),
            (std::vector<std::string>{"Kafka Sink REST — " + proxy_url_ + "// | topic: " + topic + " | 250 record",
                                      "Kafka Sink REST: 250 records published"}));
  EXPECT_TRUE(failures().empty());
}

TEST_F(SinkKafkaNode, BinaryFormatSendsBase64ThatTheProxyAccepts) {
  const std::string topic = named("bin");
  auto run = run_kafka("sink_kafka", {{"restProxyUrl", proxy_url_}, {"topic", topic}, {"valueFormat", "binary"}},
                       numbered_rows(3));
  ASSERT_TRUE(run) << run.error();
  // The content type has to change together with the encoding, since it tells the proxy how to
  // read keys and values.
  EXPECT_EQ(peer_produced(topic),
            (std::vector<std::pair<std::string, int>>{{"application/vnd.kafka.binary.v2+json", 3}}));
  EXPECT_EQ(int_field(out().at(0), "_kafka_published"), 3);
}

TEST_F(SinkKafkaNode, WithoutRowsNothingIsAskedOfTheProxy) {
  // No proxy is configured, yet the run succeeds: empty input ends with a warning before a proxy
  // is needed. The same settings with rows fail, as the first case of the next test shows.
  auto run = run_kafka("sink_kafka", {{"topic", "t"}}, Json::array());
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(logs("warn"), (std::vector<std::string>{"Kafka Sink: no input row"}));
  EXPECT_TRUE(out().empty());
  auto done = node_events<monitor::NodeCompleted>("k");
  // The node completes normally with zero counts, and no summary row is emitted.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].stats.rows_in, 0u);
  EXPECT_EQ(done[0].stats.rows_out, 0u);
}

TEST_F(SinkKafkaNode, FailuresAreReportedAndStopTheBatches) {
  struct Case {
    std::string topic;
    bool proxy;
    // A null here means the peer is left as it is.
    Json fault;  // steers the peer first
    std::string message;
    int stored;  // records the peer holds afterwards
  };
  const std::string busy = named("busy"), refusing = named("refusing");
  // The 150 rows would form batches of 100 and 50, and the first batch is the one that fails. In
  // the last case the peer refuses 2 of 100 and keeps 98; the other 50 are never sent, or it would
  // hold more.
  const Case cases[] = {
      {"t", false, nullptr,
       "Kafka Sink [t]: Kafka is not available in this version (the native protocol is not implemented and no REST "
       "Proxy is configured) — 150 rows were NOT published",
       0},
      {busy,
       true,
       {{"method", "POST"}, {"path_contains", "/topics/" + busy}, {"status", 503}, {"body", "proxy busy"}},
       "Kafka REST Sink: batch send error — proxy busy",
       0},
      {refusing,
       true,
       {{"refuse_last", 2}, {"topic", refusing}},
       "Kafka REST Sink: batch send error — 2 of 100 records refused: record refused by the test",
       98},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    if (!c.fault.is_null()) ASSERT_EQ(peer_post("/_test/fault", c.fault), 204);
    // Moving the bus mark and clearing the sink keeps the events and rows of earlier rounds out of
    // this round's checks.
    mark_ = bus_mark();
    sink().clear();
    Json props{{"topic", c.topic}};
    if (c.proxy) props["restProxyUrl"] = proxy_url_;
    auto run = run_kafka("sink_kafka", props, numbered_rows(150));
    ASSERT_FALSE(run);
    // The run's error carries the node prefix, while the published failure holds the bare message.
    EXPECT_EQ(run.error(), "Node k failed: " + c.message);
    EXPECT_THAT(failures(), ElementsPublished(c.message));
    EXPECT_TRUE(out().empty());
    if (c.proxy) EXPECT_EQ(peer_records(c.topic), c.stored);
  }

  // A proxy nobody answers for: the request itself fails.
  auto run = run_kafka("sink_kafka", {{"topic", "t"}, {"restProxyUrl", closed_proxy_url()}}, numbered_rows(1));
  ASSERT_FALSE(run);
  // Here no answer arrived, so the text is "batch send" without "error", unlike a refusal by the
  // proxy. The rest comes from the transport, so just the prefix is compared.
  EXPECT_THAT(run.error(), StartsWith("Node k failed: Kafka REST Sink: batch send — "));
}

}  // namespace
}  // namespace velmora::engine::test
