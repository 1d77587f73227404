/*
 * Gathers the whole input in memory, converts it to JSON records and posts them to the proxy in
 * consecutive slices. Records are built once and, unless the format is JSON, base64-encoded in
 * place; each slice then becomes one request body, and its answer is checked before the next slice
 * goes out. The first failed request ends the node, while slices accepted earlier stay in the
 * topic. Otherwise the accepted counts add up to the total in the summary row.
 */
#include "nodes/sink_kafka/sink_kafka_node.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/uuid.h"
#include "base/wall_clock.h"
#include "engine/node_kit.h"
#include "monitor/monitor_client.h"
#include "plan/row_text.h"

namespace velmora::nodes::sink_kafka {
namespace {

using kafka_rest::RestAnswer;
using kafka_rest::RestCall;
using kafka_rest::RestSend;

constexpr std::string_view kKind = "sink_kafka";

// Gives a random UUID, the text of the key field, or JSON null for any other key type, an empty
// field name or a field the row lacks. With "uuid" the field name is ignored.
json::Json record_key(const plan::Row& row, std::string_view key_type, std::string_view key_field) {
  if (key_type == "uuid") return ids::random_uuid_v4();
  if (key_type != "field" || key_field.empty()) return nullptr;
  auto at = plan::find_field_index(*row.schema, key_field);
  // The schema may name more fields than the row holds values, so the index is checked against the
  // values too.
  if (!at || *at >= row.values.size()) return nullptr;
  return plan::value_to_text(row.values[*at]);
}

}  // namespace

std::vector<json::Json> make_kafka_records(std::span<const plan::Row> rows, std::string_view key_type,
                                           std::string_view key_field) {
  std::vector<json::Json> records;
  records.reserve(rows.size());
  for (const plan::Row& row : rows) {
    json::Json record = json::Json::object();
    record["key"] = record_key(row, key_type, key_field);
    record["value"] = plan::row_to_json_ordered(row);
    records.push_back(std::move(record));
  }
  return records;
}

// Works in place and must run once per list, since a second pass would encode the base64 text
// again.
void encode_binary_records(std::vector<json::Json>& records) {
  for (json::Json& record : records) {
    json::Json& key = record["key"];
    // A null key is left null, so a record without a key does not gain one by encoding.
    if (key.is_string()) key = base64::encode(key.get_ref<const std::string&>());
    json::Json& value = record["value"];
    // The right side is complete before the assignment replaces the object it was made from. The
    // value {"id":1} becomes "eyJpZCI6MX0=".
    value = base64::encode(json::to_compact(value));
  }
}

RestCall produce_call(std::string_view base, std::string_view topic, bool json_format,
                      std::span<const json::Json> records) {
  // The envelope is written by hand around the records, so they need not be copied into another
  // JSON document. Two records a and b give {"records":[a,b]}.
  std::string body = R"({"records":[)";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) body += ',';
    json::write_compact(records[i], body);
  }
  body += "]}";
  return RestCall{.method = "POST",
                  .url = fmt::format("{}/topics/{}", base, kafka_rest::url_segment(topic)),
                  .headers = {{"Content-Type", std::string(kafka_rest::records_type(json_format))},
                              {"Accept", std::string(kafka_rest::kV2Type)}},
                  .body = std::move(body)};
}

Result<std::uint64_t> read_published_count(const RestAnswer& answer, std::size_t batch) {
  if (!answer.success()) return make_error(fmt::format("Kafka REST Sink: batch send error — {}", answer.body));
  auto doc = json::parse(answer.body);
  // A successful answer without a readable offsets array counts as the full batch, as the status
  // is then the only evidence there is.
  if (!doc || !doc->is_object()) return batch;
  auto offsets = doc->find("offsets");
  if (offsets == doc->end() || !offsets->is_array()) return batch;
  // The proxy answers 200 also when it could not write some records: those entries carry an
  // error instead of an offset, and the records are lost unless the run says so.
  std::uint64_t refused = 0;
  std::string first_error;
  for (const json::Json& entry : *offsets) {
    if (!entry.is_object()) continue;
    auto code = entry.find("error_code");
    auto text = entry.find("error");
    // A member that is present but null means no error, so an entry with "error_code": null and
    // "error": null counts as written.
    const bool has_code = code != entry.end() && !code->is_null();
    const bool has_text = text != entry.end() && !text->is_null();
    if (!has_code && !has_text) continue;
    // Only the first refusal is quoted, later ones are just counted. Its text is the error string
    // if there is one, else the code, else the error value as JSON. Two refusals in 100 entries
    // read "2 of 100 records refused: " and that text.
    if (++refused == 1)
      first_error =
          has_text && text->is_string() ? text->get<std::string>() : json::to_compact(has_code ? *code : *text);
  }
  if (refused > 0)
    return make_error(fmt::format("Kafka REST Sink: batch send error — {} of {} records refused: {}", refused,
                                  offsets->size(), first_error));
  return static_cast<std::uint64_t>(offsets->size());
}

plan::Row kafka_summary_row(std::uint64_t published, std::string_view topic) {
  plan::Row row = plan::new_empty_row();
  plan::put_row_field(row, "_kafka_published", plan::Value::integer(static_cast<std::int64_t>(published)));
  plan::put_row_field(row, "topic", plan::Value::string(std::string(topic)));
  plan::put_row_field(row, "completed_at", plan::Value::string(wall_clock::rfc3339_utc_now()));
  return row;
}

asio::awaitable<Result<monitor::NodeStats>> run_sink_kafka(engine::NodeContext ctx, engine::NodePorts ports) {
  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return make_error(fmt::format("sink_kafka {}: {}", ctx.node_id(), spec.error()));
  const std::string topic = plan::read_prop_text(*spec, "topic", "pipeline-output");
  const bool json_format = kafka_rest::is_json_format(plan::read_prop_text(*spec, "valueFormat", "json"));
  const std::string proxy_url = plan::read_prop_text(*spec, "restProxyUrl", "");
  const std::string base = kafka_rest::proxy_base_url(proxy_url);
  const std::string key_field = plan::read_prop_text(*spec, "key_field", "id");
  const std::string key_type = plan::read_prop_text(*spec, "keyType", "field");
  plan::report_unused_props(*spec, kKind, ctx.node_id());

  std::vector<plan::Row> rows;
  // The input may be unconnected, as kind_definition does not require one; that run then ends in
  // the empty case below.
  if (ports.main_input) {
    engine::RowBatchReader reader(*ports.main_input);
    while (co_await reader.next())
      for (plan::Row& row : reader.rows()) rows.push_back(std::move(row));
  }
  // The clock starts once the input is read, so the elapsed time covers publishing and not the
  // wait for upstream.
  const auto start = engine::NodeClock::now();
  monitor::NodeStats stats;
  // An empty run completes with a warning, sends no summary row and needs no proxy address,
  // because this test comes before the one for the address.
  if (rows.empty()) {
    engine::panel_log(ctx, "warn", "Kafka Sink: no input row");
    stats.elapsed_ms = engine::elapsed_ms_since(start);
    monitor::emit_node_completed(ctx.source, stats);
    co_return stats;
  }
  stats.rows_in = rows.size();
  // Tested only after reading the input, so the message can say how many rows were lost.
  if (base.empty())
    co_return kafka_rest::fail_published(ctx, fmt::format("Kafka Sink [{}]: {} — {} rows were NOT published", topic,
                                                          kafka_rest::kNoProxyText, rows.size()));
  engine::panel_log(ctx, "info",
                    fmt::format("Kafka Sink REST — {} | topic: {} | {} record", monitor::displayable_url(proxy_url),
                                topic, rows.size()));
  auto client = kafka_rest::http_rest_send(std::chrono::seconds(30), proxy_url);
  if (!client) co_return make_error(fmt::format("sink_kafka {}: client HTTP — {}", ctx.node_id(), client.error()));
  RestSend send = std::move(*client);

  std::vector<json::Json> records = make_kafka_records(rows, key_type, key_field);
  // The rows are no longer needed once converted, and rows_in already holds their number.
  rows.clear();
  if (!json_format) encode_binary_records(records);
  std::uint64_t published = 0;
  // 250 records go out as slices of 100, 100 and 50, starting at 0, 100 and 200.
  for (std::size_t at = 0; at < records.size(); at += kRecordsPerRequest) {
    // Termination is looked at only between requests, so a request under way is finished and
    // counted. The summary then reports the smaller total.
    if (ctx.termination.is_cancelled()) break;
    const std::size_t batch = std::min(kRecordsPerRequest, records.size() - at);
    // The call owns its body text, so the span into records is not needed while the request is
    // awaited.
    auto sending =
        send(produce_call(base, topic, json_format, std::span<const json::Json>(records).subspan(at, batch)));
    Result<RestAnswer> answer = co_await std::move(sending);
    if (!answer)
      co_return kafka_rest::fail_published(ctx, fmt::format("Kafka REST Sink: batch send — {}", answer.error()));
    Result<std::uint64_t> taken = read_published_count(*answer, batch);
    // One refused record fails the node even if the proxy wrote the others of that slice.
    if (!taken) co_return kafka_rest::fail_published(ctx, taken.error());
    published += *taken;
  }
  engine::panel_log(ctx, "info", fmt::format("Kafka Sink REST: {} records published", published));

  if (ports.main_output) {
    // A downstream that has gone does not matter: the records are what this node delivers.
    auto sending = engine::send_row(*ports.main_output, kafka_summary_row(published, topic));
    (void)co_await std::move(sending);
    // Counts the summary row, not the records published.
    stats.rows_out = 1;
  }
  stats.elapsed_ms = engine::elapsed_ms_since(start);
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

engine::NodeKindDefinition kind_definition() {
  return {
      .kind = "sink_kafka", .shape = engine::PortShape::main_in_out, .requires_input = false, .body = run_sink_kafka};
}

}  // namespace velmora::nodes::sink_kafka
