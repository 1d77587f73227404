/*
 * Reads one batch of records through a Kafka REST proxy. The run creates a consumer instance,
 * subscribes it, fetches once, emits a row per record, commits the offsets of the emitted records
 * and deletes the instance. The calls are built by plain functions from the settings and the base
 * URI the proxy returned at creation; the node body sends them in that order. A guard object
 * covers the time between creation and deletion, so an abandoned run still asks the proxy to drop
 * the instance.
 */
#include "nodes/source_kafka/source_kafka_node.h"

#include <chrono>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/datetime.h"
#include "base/text.h"
#include "base/uuid.h"
#include "base/wall_clock.h"
#include "engine/node_kit.h"
#include "monitor/monitor_client.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace velmora::nodes::source_kafka {
namespace {

using kafka_rest::RestAnswer;
using kafka_rest::RestCall;
using kafka_rest::RestSend;

constexpr std::string_view kKind = "source_kafka";

// Returns a pointer into the record, valid as long as the record is unchanged, or null when the
// record is no object or lacks the member.
const json::Json* record_member(const json::Json& record, const char* name) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(name);
  return it == record.end() ? nullptr : &*it;
}

// An integer member within the signed 64-bit range.
std::optional<std::int64_t> record_i64(const json::Json& record, const char* name) {
  const json::Json* v = record_member(record, name);
  if (v == nullptr) return std::nullopt;
  // Unsigned first: the document counts those as integers too.
  if (v->is_number_unsigned()) {
    // The largest accepted value is 9223372036854775807; one more gives nothing instead of
    // wrapping to a negative number.
    if (v->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v->get<std::uint64_t>());
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

// Missing, non-integer and out-of-range members all read as 0, so callers cannot tell them from a
// real 0.
std::int64_t record_integer(const json::Json& record, const char* name) { return record_i64(record, name).value_or(0); }

std::optional<std::string> record_timestamp_text(const json::Json& record) {
  const std::optional<std::int64_t> stamp = record_i64(record, "timestamp");
  if (!stamp) return std::nullopt;
  std::int64_t seconds = *stamp / 1000, millis = *stamp % 1000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. A stamp of
  // -1 gives 0 s and -1 ms, which becomes -1 s and 999 ms, keeping the nanosecond part
  // non-negative.
  if (millis < 0) {
    seconds -= 1;
    millis += 1000;
  }
  auto instant = datetime::from_epoch_seconds(seconds, static_cast<std::int32_t>(millis * 1000000));
  if (!instant) return std::nullopt;
  return datetime::write_rfc3339(*instant, 0);
}

plan::Value record_value(const json::Json& record, const char* name) {
  const json::Json* v = record_member(record, name);
  return v == nullptr ? plan::Value::null() : plan::value_from_json(*v);
}

// The consumer instance must not outlive the run on the proxy: when the body leaves without
// deleting it (cancelled while waiting for the proxy or the output), the deletion is sent from
// a task of its own, since an unwinding frame cannot wait.
class ConsumerRelease {
 public:
  // Holds its own copies of the sender and the URI, since the body goes on using its originals.
  ConsumerRelease(RestSend send, std::string base_uri) : send_(std::move(send)), base_uri_(std::move(base_uri)) {}
  ConsumerRelease(const ConsumerRelease&) = delete;
  ConsumerRelease& operator=(const ConsumerRelease&) = delete;
  ~ConsumerRelease() {
    if (!armed_) return;
    // An exception escaping a destructor would end the process, so a failed spawn is swallowed.
    try {
      runtime::spawn(delete_detached(send_, base_uri_));
    } catch (...) {
      // No runtime left to send it: the proxy drops idle instances itself.
    }
  }
  // The body deletes it itself from here on.
  void disarm() { armed_ = false; }

 private:
  // Static and taking its arguments by value: the coroutine frame owns them, and the guard that
  // started it is already destroyed while the request is pending.
  static asio::awaitable<void> delete_detached(RestSend send, std::string base_uri) {
    auto deleting = send(consumer_deletion_call(base_uri));
    (void)co_await std::move(deleting);
  }

  RestSend send_;
  std::string base_uri_;
  // Armed from construction; disarm() is the one place that clears it.
  bool armed_ = true;
};

// Subscribes and fetches once: the records, or the error text E.
asio::awaitable<Result<json::Json>> subscribe_and_fetch(RestSend send, std::string base_uri, ConsumerSettings s) {
  auto subscribing = send(subscription_call(base_uri, s.topics));
  Result<RestAnswer> subscribed = co_await std::move(subscribing);
  // The proxy's answer to the subscription is not examined: a refused one shows in the fetch.
  if (!subscribed) co_return make_error(fmt::format("subscribe — {}", subscribed.error()));
  // Suspends this coroutine for half a second between subscription and fetch without blocking the
  // thread.
  co_await runtime::sleep_for(std::chrono::milliseconds(500));
  auto fetching = send(records_fetch_call(base_uri, s));
  Result<RestAnswer> fetched = co_await std::move(fetching);
  if (!fetched) co_return make_error(fmt::format("fetch — {}", fetched.error()));
  co_return read_fetched_records(*fetched);
}

}  // namespace

// The random part keeps names apart when two runs start in the same millisecond.
std::string consumer_instance_name() {
  return fmt::format("velmora_{}_{}", wall_clock::unix_time_ms(), ids::random_hex(8));
}

RestCall consumer_creation_call(const ConsumerSettings& s) {
  json::Json body = json::Json::object();
  body["name"] = s.instance_name;
  // The proxy deserialises a consumer's records in the format given at creation and refuses a
  // fetch that asks for another: the format must match the fetch's Accept.
  body["format"] = s.json_format ? "json" : "binary";
  body["auto.offset.reset"] = s.earliest ? "earliest" : "latest";
  // Offsets are committed for the records the node emitted only: a fetch can bring more than
  // maxMessages lets out, and those must stay for the group's next run.
  body["auto.commit.enable"] = "false";
  // The group name becomes one path segment, so it is passed through url_segment instead of being
  // pasted in raw.
  return RestCall{
      .method = "POST",
      .url = fmt::format("{}/consumers/{}", s.base, kafka_rest::url_segment(s.group)),
      .headers = {{"Content-Type", std::string(kafka_rest::kV2Type)}, {"Accept", std::string(kafka_rest::kV2Type)}},
      .body = json::to_compact(body)};
}

// Any answer that is not a success, not JSON or without a non-empty base_uri is refused, because
// each later call builds its address from that text.
Result<std::string> read_consumer_base_uri(const RestAnswer& answer) {
  if (!answer.success()) return make_error(fmt::format("Kafka REST: consumer creation error — {}", answer.body));
  auto doc = json::parse(answer.body);
  if (!doc) return make_error(fmt::format("Kafka REST: invalid consumer response — {}", doc.error()));
  const json::Json* uri = record_member(*doc, "base_uri");
  // The order of the tests matters: get_ref is reached only for a present string member.
  if (uri == nullptr || !uri->is_string() || uri->get_ref<const std::string&>().empty())
    return make_error("Kafka REST: base_uri missing in the consumer response");
  return uri->get<std::string>();
}

RestCall subscription_call(const std::string& base_uri, const std::vector<std::string>& topics) {
  json::Json body = json::Json::object();
  body["topics"] = topics;
  return RestCall{.method = "POST",
                  .url = base_uri + "/subscription",
                  .headers = {{"Content-Type", std::string(kafka_rest::kV2Type)}},
                  .body = json::to_compact(body)};
}

// The poll timeout travels in the query, and one answer is asked to stay within 1048576 bytes,
// which is 1 MiB. The Accept type follows the same json_format flag as the creation call.
RestCall records_fetch_call(const std::string& base_uri, const ConsumerSettings& s) {
  return RestCall{.method = "GET",
                  .url = fmt::format("{}/records?timeout={}&max_bytes=1048576", base_uri, s.poll_timeout_ms),
                  .headers = {{"Accept", std::string(kafka_rest::records_type(s.json_format))}},
                  .body = std::nullopt};
}

Result<json::Json> read_fetched_records(const RestAnswer& answer) {
  if (!answer.success()) return make_error(fmt::format("fetch error — {}", answer.body));
  auto doc = json::parse(answer.body);
  if (!doc) return make_error(fmt::format("invalid records — {}", doc.error()));
  if (!doc->is_array())
    return make_error(fmt::format("invalid records — {}", json::invalid_type(json::describe(*doc), "a sequence")));
  // Moves the array out, so the records are not copied a second time.
  return std::move(*doc);
}

// Offsets 5, 7 and 6 of partition 0 and offset 3 of partition 1, all in topic "t", give two
// entries: partition 0 at 7 and partition 1 at 3. The highest offset wins whatever order the
// records came in.
RestCall offsets_commit_call(const std::string& base_uri, std::span<const json::Json> emitted) {
  // The last offset emitted per topic partition; the proxy commits the one after it.
  json::Json offsets = json::Json::array();
  for (const json::Json& record : emitted) {
    const json::Json* topic = record_member(record, "topic");
    // A record without a usable topic name cannot be attributed to a partition and is left out of
    // the commit.
    if (topic == nullptr || !topic->is_string() || topic->get_ref<const std::string&>().empty()) continue;
    const std::int64_t partition = record_integer(record, "partition");
    const std::int64_t offset = record_integer(record, "offset");
    // Points into the offsets array. A push_back may move the elements, so the pointer is found
    // afresh for each record and not used after an append.
    json::Json* same = nullptr;
    for (json::Json& entry : offsets)
      if (entry["topic"] == *topic && entry["partition"] == partition) same = &entry;
    if (same == nullptr) {
      offsets.push_back({{"topic", *topic}, {"partition", partition}, {"offset", offset}});
    } else if ((*same)["offset"].get<std::int64_t>() < offset) {
      (*same)["offset"] = offset;
    }
  }
  json::Json body = json::Json::object();
  body["offsets"] = std::move(offsets);
  return RestCall{.method = "POST",
                  .url = base_uri + "/offsets",
                  .headers = {{"Content-Type", std::string(kafka_rest::kV2Type)}},
                  .body = json::to_compact(body)};
}

// The base URI is itself the address of the instance, so nothing is appended to it.
RestCall consumer_deletion_call(const std::string& base_uri) {
  return RestCall{.method = "DELETE", .url = base_uri, .headers = {}, .body = std::nullopt};
}

// Builds the row from the fixed fields first and the members of an object value last. The order
// decides name clashes: a value {"offset": 9} in the record at offset 41 leaves offset 9 in the
// row, while _kafka_offset still says 41.
plan::Row kafka_record_row(const json::Json& record, bool include_metadata) {
  const json::Json* topic_member = record_member(record, "topic");
  std::string topic = topic_member != nullptr && topic_member->is_string() ? topic_member->get<std::string>() : "";
  const std::int64_t partition = record_integer(record, "partition");
  const std::int64_t offset = record_integer(record, "offset");

  plan::Row row = plan::new_empty_row();
  plan::put_row_field(row, "payload", record_value(record, "value"));
  plan::put_row_field(row, "topic", plan::Value::string(topic));
  plan::put_row_field(row, "partition", plan::Value::integer(partition));
  plan::put_row_field(row, "offset", plan::Value::integer(offset));
  if (include_metadata) {
    // The text is moved here, so topic must not be read after this line.
    plan::put_row_field(row, "_kafka_topic", plan::Value::string(std::move(topic)));
    plan::put_row_field(row, "_kafka_partition", plan::Value::integer(partition));
    plan::put_row_field(row, "_kafka_offset", plan::Value::integer(offset));
    plan::put_row_field(row, "_kafka_key", record_value(record, "key"));
    // A missing or unconvertible timestamp leaves the field out, unlike the key, which is then set
    // to Null.
    if (auto stamp = record_timestamp_text(record))
      plan::put_row_field(row, "_kafka_timestamp", plan::Value::string(std::move(*stamp)));
  }
  const json::Json* value = record_member(record, "value");
  // Arrays, plain values and a missing value add no fields of their own; payload alone carries
  // them.
  if (value != nullptr && value->is_object())
    for (const auto& [name, member] : value->items()) plan::put_row_field(row, name, plan::value_from_json(member));
  return row;
}

// Each step after creation depends on the one before, and a failed fetch is held back until the
// instance has been deleted. Rows go out before their offsets are committed, so an interruption
// between the two means repeated records rather than lost ones.
asio::awaitable<Result<monitor::NodeStats>> run_source_kafka(engine::NodeContext ctx, engine::NodePorts ports) {
  auto waiting = engine::read_parameter_row(ctx.node_id(), std::string(kKind), std::move(ports.main_input));
  auto parameter = co_await std::move(waiting);
  if (!parameter) co_return make_error(parameter.error());
  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return make_error(fmt::format("source_kafka {}: {}", ctx.node_id(), spec.error()));

  const std::string topics_text = plan::read_prop_text(*spec, "topics", "");
  ConsumerSettings s;
  s.group = plan::read_prop_text(*spec, "groupId", "velmora-consumer");
  const std::string proxy_url = plan::read_prop_text(*spec, "restProxyUrl", "");
  s.base = kafka_rest::proxy_base_url(proxy_url);
  const std::uint64_t max_messages = plan::read_prop_unsigned(*spec, "maxMessages", 100);
  s.poll_timeout_ms = plan::read_prop_unsigned(*spec, "pollTimeout", 5000);
  s.json_format = kafka_rest::is_json_format(plan::read_prop_text(*spec, "valueFormat", "json"));
  s.earliest = plan::read_prop_text(*spec, "offsetMode", "latest") == "earliest";
  const bool include_metadata = plan::read_prop_text(*spec, "includeMetadata", "false") == "true";
  plan::report_unused_props(*spec, kKind, ctx.node_id());

  // Leaves before any consumer is created, as there is nowhere to send records.
  if (!ports.main_output) co_return monitor::NodeStats{};
  if (s.base.empty())
    co_return kafka_rest::fail_published(
        ctx, fmt::format("Kafka Source [{}]: {}", topics_text.empty() ? "topic not configured" : topics_text,
                         kafka_rest::kNoProxyText));
  // Taken after the parameter row has arrived, so the wait for input is not counted in elapsed_ms.
  const auto start = engine::NodeClock::now();
  s.topics = text::split_comma_list(topics_text);
  if (s.topics.empty()) co_return engine::fail_node_published(ctx, kKind, "no topic configured");
  engine::panel_log(ctx, "info",
                    fmt::format("Kafka Source REST — {} | topics: {} | group: {}", monitor::displayable_url(proxy_url),
                                topics_text, s.group));

  // A poll timeout near the top of the range saturates rather than wraps.
  const std::uint64_t limit_ms = s.poll_timeout_ms > std::numeric_limits<std::int64_t>::max() / 2 - 15000
                                     ? std::numeric_limits<std::int64_t>::max() / 2
                                     : s.poll_timeout_ms + 15000;
  // The request limit is the poll timeout plus 15 seconds, 20000 ms for the default 5000, so a
  // poll that uses its full time can still be answered.
  auto client = kafka_rest::http_rest_send(std::chrono::milliseconds(static_cast<std::int64_t>(limit_ms)), proxy_url);
  if (!client) co_return make_error(fmt::format("source_kafka {}: client HTTP — {}", ctx.node_id(), client.error()));
  RestSend send = std::move(*client);

  // Must be set before the creation call, which puts it in the body.
  s.instance_name = consumer_instance_name();
  auto creating = send(consumer_creation_call(s));
  Result<RestAnswer> created = co_await std::move(creating);
  if (!created)
    co_return kafka_rest::fail_published(ctx, fmt::format("Kafka REST: consumer creation — {}", created.error()));
  Result<std::string> base_uri = read_consumer_base_uri(*created);
  if (!base_uri) co_return kafka_rest::fail_published(ctx, base_uri.error());

  // Armed as soon as the instance has an address, and before the next suspension, so cancellation
  // from here on still triggers a deletion.
  ConsumerRelease release(send, *base_uri);
  auto consuming = subscribe_and_fetch(send, *base_uri, s);
  Result<json::Json> records = co_await std::move(consuming);
  engine::RowBatchWriter output(*ports.main_output);
  if (records) {
    for (const json::Json& record : *records) {
      // Tested before the push, so maxMessages 0 emits nothing and therefore commits nothing.
      if (output.handed() >= max_messages) break;
      if (!output.push(kafka_record_row(record, include_metadata))) break;
      // A full batch is flushed here, where the coroutine can wait for the output; a failed flush
      // ends the loop.
      if (output.full() && !co_await output.flush()) break;
    }
    (void)co_await output.flush();
  }
  // Each record gives one row in fetch order, so the first handed() records are the emitted ones.
  // The commit has to come before the deletion, since its address lies under the instance.
  if (records && output.handed() > 0) {
    auto committing = send(offsets_commit_call(
        *base_uri, std::span<const json::Json>(records->get_ref<const json::Json::array_t&>()).first(output.handed())));
    Result<RestAnswer> committed = co_await std::move(committing);
    // The rows are out: a commit that did not take only means the group reads them again.
    if (!committed || !committed->success())
      engine::panel_log(ctx, "warn",
                        fmt::format("Kafka Source REST: offsets not committed — {}",
                                    committed ? committed->body : committed.error()));
  }
  // Disarmed before the deletion is sent, so that leaving the body later does not send a second
  // one.
  release.disarm();
  auto deleting = send(consumer_deletion_call(*base_uri));
  (void)co_await std::move(deleting);
  // The fetch error is reported only now, once the deletion has been tried; its own answer is
  // ignored.
  if (!records) co_return kafka_rest::fail_published(ctx, fmt::format("Kafka Source REST: {}", records.error()));

  engine::panel_log(ctx, "info", fmt::format("Kafka Source REST: {} records read", output.handed()));
  monitor::NodeStats stats;
  stats.rows_out = output.handed();
  stats.elapsed_ms = engine::elapsed_ms_since(start);
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

engine::NodeKindDefinition kind_definition() {
  // Needs no connected input: the node can start a flow by itself.
  return {.kind = "source_kafka",
          .shape = engine::PortShape::main_in_out,
          .requires_input = false,
          .body = run_source_kafka};
}

}  // namespace velmora::nodes::source_kafka
