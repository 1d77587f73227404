/*
 * Turns the XML text held in one field of each input row into output rows, flow by flow.
 * run_xml_parser checks the config, makes one writer per connected output and hands the rows one
 * at a time to xml_parser_row, which parses the text, selects the records of each flow and lets
 * build_xml_record_row fill a row for each. Rows leave through xml_parser_send on the port named
 * by the flow's id or on "reject". The coroutines share one XmlParserState, whose counts become
 * warnings and statistics after the last flush.
 */
#include "nodes/xml_parser/xml_parser_node.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/numbers.h"
#include "base/text.h"
#include "engine/node_kit.h"
#include "formats/xml_document.h"
#include "plan/field_typing.h"

namespace velmora::nodes::xml_parser {

using namespace engine;

namespace {

// The conversions that failed for one output field name over the whole run. The type is the one of
// the first failure, while the count goes on rising; flows that use the same field name share one
// entry.
struct XmlParserFailure {
  std::uint64_t count = 0;
  std::string type;
};

// Lives in the frame of run_xml_parser and is passed by pointer, so each coroutine that gets it
// must be awaited before that frame ends.
struct XmlParserState {
  monitor::NodeStats stats;
  // Input rows dropped for want of a readable source while has_reject is off. Records that lack a
  // required field are not counted here, only in rows_rejected.
  std::uint64_t discarded = 0;
  std::map<std::string, XmlParserFailure> failures;  // by output field name, byte order
  plan::NameMap<std::unique_ptr<RowBatchWriter>> writers;
};

// Every row the node emits: to the port's writer, or dropped when the port has no edge.
asio::awaitable<void> xml_parser_send(XmlParserState* state, const std::string* port, plan::Row row) {
  auto it = state->writers.find(std::string_view(*port));
  if (it == state->writers.end()) co_return;
  RowBatchWriter& writer = *it->second;
  // Neither a refused push nor a failed flush reaches the caller, so the node goes on reading and
  // counting its input when a consumer no longer takes rows.
  if (!writer.push(std::move(row))) co_return;
  if (writer.full()) (void)co_await writer.flush();
}

// The value of one present text, typed or transformed; failures of the typing are counted.
plan::Value xml_field_value(XmlParserState& state, const XmlParserConfig& config, const XmlParserField& field,
                            std::string text) {
  // With apply_types off the field's type plays no part and only the node's own transforms run.
  if (!config.apply_types) return xml_text_transform(std::move(text), field.transform);
  plan::TypedValue typed = plan::apply_field_type(plan::Value::string(std::move(text)), field.type, field.transform);
  if (typed.failed_type) {
    // try_emplace leaves an existing entry as it is, so the type is written once and only the
    // count changes afterwards.
    auto [it, fresh] = state.failures.try_emplace(field.name);
    if (fresh) it->second.type = std::string(*typed.failed_type);
    ++it->second.count;
  }
  return std::move(typed.value);
}

// The value for a missing field whose onMissing is "default": null when no default is set, the
// plain text when typing is off or the resolved type is a text one, else the parsed text. With
// typing off the transform is not applied, so a default of " x " keeps its blanks even under
// "trim". A default that does not parse gives null and is not counted among the failures.
plan::Value xml_default_value(const XmlParserConfig& config, const XmlParserField& field) {
  if (!field.default_value) return plan::Value();
  if (!config.apply_types) return plan::Value::string(*field.default_value);
  const std::string_view type = plan::resolve_transform_type(field.type, field.transform);
  if (type.empty() || type == "any" || type == "string") return plan::Value::string(*field.default_value);
  auto parsed = plan::parse_typed_text(*field.default_value, type);
  return parsed ? std::move(*parsed) : plan::Value();
}

// When skipped is set the row is only partly filled and must be dropped. When missing_required is
// set the row is complete, with null in the fields that were missing, so that it can go to the
// reject port.
struct XmlRecordRow {
  plan::Row row;
  bool skipped = false;
  bool missing_required = false;
};

// Fills one row from one record, its fields in the order of the flow. Typing failures are added to
// the shared state even if a later field causes the record to be skipped.
XmlRecordRow build_xml_record_row(XmlParserState& state, const XmlParserConfig& config, const XmlParserFlow& flow,
                                  const formats::XmlDocument& doc, std::size_t record) {
  XmlRecordRow out;
  for (const XmlParserField& field : flow.fields) {
    std::optional<std::string> text =
        formats::resolve_field_value(doc, record, flow.xpath, field.xpath, config.ignore_namespaces);
    if (text && config.trim_text) *text = std::string(text::trim(*text));
    plan::Value value;
    // An empty text counts as missing, just like an absent one. Since trimming comes first, a text
    // of blanks is missing with trim_text on and a value with it off.
    if (!text || text->empty()) {
      // Skipping wins over "error": it returns at once, even when an earlier field has already set
      // missing_required.
      if (field.on_missing == "skip") {
        out.skipped = true;
        return out;
      }
      // The loop goes on after a missing required field, so the rejected row still shows what the
      // other fields held. An onMissing other than "skip", "error" and "default" leaves null.
      if (field.on_missing == "error") out.missing_required = true;
      else if (field.on_missing == "default") value = xml_default_value(config, field);
    } else {
      value = xml_field_value(state, config, field, std::move(*text));
    }
    plan::set_row_field(out.row, field.name, std::move(value));
  }
  return out;
}

// Rejects a whole input row, for a missing source or unreadable XML. The row counts as rejected in
// both cases, but without has_reject it is dropped and counted for the closing warning; otherwise
// it goes out with its own fields and the reason added.
asio::awaitable<void> xml_parser_reject(XmlParserState* state, const XmlParserConfig* config, plan::Row row,
                                        const char* reason) {
  static const std::string reject_port = "reject";
  ++state->stats.rows_rejected;
  if (!config->has_reject) {
    ++state->discarded;
    co_return;
  }
  plan::set_row_field(row, "_reject_reason", plan::Value::string(reason));
  auto send = xml_parser_send(state, &reject_port, std::move(row));
  co_await std::move(send);
}

// Handles one input row from parse to last record. The input row's own fields are not copied to
// the flow outputs; they only travel on when the row is rejected here.
asio::awaitable<void> xml_parser_row(XmlParserState* state, const XmlParserConfig* config, plan::Row row) {
  static const std::string reject_port = "reject";
  ++state->stats.rows_in;
  const plan::Value* source = plan::get_row_field(row, config->source_field);
  if (!source || source->is_null()) {
    auto reject = xml_parser_reject(state, config, std::move(row), "source_field_missing");
    co_await std::move(reject);
    co_return;
  }
  // A string is parsed where it lies in the row, and other kinds are turned into text first. Both
  // source and held point into the row, so the row must not be moved before the parse is done.
  const std::string* held = source->kind() == plan::ValueKind::String ? &source->as_string() : nullptr;
  std::string converted;
  if (!held) converted = plan::value_to_text(*source);
  auto doc = formats::parse_xml_document(held ? *held : converted, config->trim_text);
  if (!doc) {
    auto reject = xml_parser_reject(state, config, std::move(row), "invalid_xml");
    co_await std::move(reject);
    co_return;
  }
  for (const XmlParserFlow& flow : config->flows) {
    std::vector<std::size_t> records = formats::select_flow_records(*doc, flow.xpath, config->ignore_namespaces);
    // A flow that does not repeat keeps the first of its records: three matches give one row. No
    // match gives no row and no rejection.
    if (!flow.is_repeating && records.size() > 1) records.resize(1);
    for (std::size_t record : records) {
      XmlRecordRow built = build_xml_record_row(*state, *config, flow, *doc, record);
      // A skipped record leaves no trace in the counts, neither as output nor as rejected.
      if (built.skipped) continue;
      if (built.missing_required) {
        ++state->stats.rows_rejected;
        if (!config->has_reject) continue;
        // Here the rejected row is the one built from the record, not the input row, so it has the
        // flow's fields plus the reason and the flow's label.
        plan::set_row_field(built.row, "_reject_reason", plan::Value::string("missing_required_field"));
        plan::set_row_field(built.row, "_source_flow", plan::Value::string(flow.label));
        auto send = xml_parser_send(state, &reject_port, std::move(built.row));
        co_await std::move(send);
        continue;
      }
      // Counted before the send, so records of a flow whose port has no edge are included.
      ++state->stats.rows_out;
      auto send = xml_parser_send(state, &flow.id, std::move(built.row));
      co_await std::move(send);
    }
  }
}

}  // namespace

plan::Value xml_text_transform(std::string text, std::string_view transform) {
  if (transform == "trim") return plan::Value::string(std::string(text::trim(text)));
  if (transform == "uppercase") return plan::Value::string(text::to_upper(text));
  if (transform == "lowercase") return plan::Value::string(text::to_lower(text));
  // The text goes into the date value as it stands; this function does not parse it.
  if (transform == "to_date") return plan::Value::date(std::move(text));
  // A text outside the list gives false, not null.
  if (transform == "to_boolean") {
    const std::string lower = text::to_lower(text);
    return plan::Value::boolean(lower == "1" || lower == "si" || lower == "on" || lower == "yes" || lower == "sì" ||
                                lower == "true");
  }
  if (transform == "to_decimal") {
    // "12,5" becomes "12.5" before the parse; a text that still does not parse gives null.
    for (char& c : text)
      if (c == ',') c = '.';
    auto parsed = numbers::parse_float(text);
    return parsed ? plan::Value::floating(parsed->value) : plan::Value();
  }
  if (transform == "to_integer") {
    // What is neither a digit nor '-' is dropped, decimal points included: "1 250 pcs" is parsed
    // as "1250". A text that leaves nothing to parse gives null.
    std::string kept;
    for (char c : text)
      if ((c >= '0' && c <= '9') || c == '-') kept.push_back(c);
    auto parsed = numbers::parse_i64(kept);
    return parsed ? plan::Value::integer(*parsed) : plan::Value();
  }
  // build_xml_record_row treats empty text as missing and does not send it here, so for record
  // fields this matters only for blank text with trim_text off.
  if (transform == "nullify_empty" && text::is_blank(text)) return plan::Value();
  return plan::Value::string(std::move(text));
}

// Settings that cannot be read, an empty source field, an empty flow list and a missing input are
// errors returned before a row is read. After that, bad rows are counted or rejected and the run
// still completes.
asio::awaitable<Result<monitor::NodeStats>> run_xml_parser(NodeContext ctx, NodePorts ports) {
  const std::string id = ctx.node_id();
  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return make_error(fmt::format("xml_parser {}: {}", id, spec.error()));
  auto read = read_xml_parser_config(*spec);
  if (!read) co_return make_error(fmt::format("xml_parser {}: invalid config: {}", id, read.error()));
  const XmlParserConfig config = std::move(*read);
  plan::report_unused_props(*spec, "xml_parser", id);
  if (config.source_field.empty()) co_return make_error(fmt::format("xml_parser {}: source field not configured.", id));
  if (config.flows.empty()) co_return make_error(fmt::format("xml_parser {}: no flow configured.", id));
  if (!ports.main_input) co_return make_error(fmt::format("xml_parser {} requires a connected input", id));
  const auto start = NodeClock::now();

  XmlParserState state;
  RowBatchReader reader(*ports.main_input);
  for (auto& [name, sender] : ports.outputs) {
    // The writer sits behind a unique_ptr so that the address given to the reader stays the same
    // when the pointer moves into the map.
    auto writer = std::make_unique<RowBatchWriter>(sender);
    reader.flush_before_waiting(*writer);
    state.writers.emplace(name, std::move(writer));
  }
  while (co_await reader.next()) {
    for (plan::Row& row : reader.rows()) {
      // Each row is finished before the next one starts, so the rows of a port follow the input
      // order, and the shared state needs no lock between rows.
      auto one = xml_parser_row(&state, &config, std::move(row));
      co_await std::move(one);
    }
  }
  // Sends the last batches that never became full; this has to come before the node is reported as
  // completed.
  for (auto& [name, writer] : state.writers) (void)co_await writer->flush();

  if (state.discarded != 0) {
    monitor::emit_node_log(ctx.source, ctx.label(), "warn", 0,
                           fmt::format("{} row(s) without a readable XML in '{}' were discarded (enable Reject to keep them)",
                                       state.discarded, config.source_field),
                           "panel");
  }
  // One warning per field name however many values failed, in the byte order of the map.
  for (const auto& [field, failure] : state.failures) {
    monitor::emit_node_log(ctx.source, ctx.label(), "warn", 0,
                           fmt::format("field '{}': {} value(s) could not be converted to {} and were kept as text", field,
                                       failure.count, failure.type),
                           "panel");
  }
  state.stats.elapsed_ms = elapsed_ms_since(start);
  monitor::emit_node_completed(ctx.source, state.stats);
  co_return state.stats;
}

NodeKindDefinition kind_definition() {
  return {.kind = "xml_parser", .shape = PortShape::main_in_whole_outputs, .requires_input = false,
          .body = run_xml_parser};
}

}  // namespace velmora::nodes::xml_parser
