/*
 * Runs the json_serializer node: it reads its settings, drains the input ports side by side,
 * builds one JSON document, writes it as text and sends one row. Port readers hand back whole row
 * lists, which are stored by handle and then seen through pointers while the document is built.
 * The shape comes from the tree if there is one, else from the mappings, else from the rows as
 * they are. A document that cannot be written goes the way the error setting says. Conversion
 * warnings collected by the tree are logged after the send.
 */
#include "nodes/json_serializer/json_serializer_node.h"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/diagnostics.h"
#include "base/text.h"
#include "engine/node_kit.h"
#include "nodes/json_serializer/json_flow_mapping.h"
#include "nodes/json_serializer/json_serializer_settings.h"
#include "nodes/json_serializer/json_tree.h"
#include "plan/field_typing.h"
#include "plan/node_spec.h"
#include "runtime/join_set.h"

namespace velmora::nodes::json_serializer {

using namespace engine;
namespace {

// Carries its handle along because the reading tasks may end in any order.
struct GatheredPort {
  std::string handle;
  std::vector<plan::Row> rows;
};

// One port read to its end on a task of its own: one upstream node feeding two ports would
// stall if they were read one after the other.
asio::awaitable<GatheredPort> gather_port(std::string handle, PortReceiver receiver) {
  GatheredPort out{std::move(handle), {}};
  RowBatchReader input(receiver);
  while (co_await input.next()) {
    for (plan::Row& row : input.rows()) out.rows.push_back(std::move(row));
  }
  co_return out;
}

// The text of a string, or of a member name, that is not UTF-8: where its first bad byte is.
std::optional<std::string> invalid_utf8_in(const json::Json& v) {
  auto check = [](const std::string& s) -> std::optional<std::string> {
    if (text::is_valid_utf8(s)) return std::nullopt;
    // Steps over well-formed sequences until one has no length. For the bytes 61 FF it stops at 1
    // and the message reads "index 1: 0xFF".
    std::size_t pos = 0;
    while (pos < s.size() && text::utf8_sequence_length(s, pos) > 0) pos += text::utf8_sequence_length(s, pos);
    return fmt::format("invalid UTF-8 byte at index {}: 0x{:02X}", pos,
                       static_cast<unsigned char>(pos < s.size() ? s[pos] : 0));
  };
  if (v.is_string()) return check(v.get_ref<const std::string&>());
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Member names are checked as well as values, since they can come from row field names and
      // settings. The first bad text found ends the walk.
      if (auto bad = check(it.key())) return bad;
      if (auto bad = invalid_utf8_in(it.value())) return bad;
    }
  } else if (v.is_array()) {
    for (const json::Json& e : v) {
      if (auto bad = invalid_utf8_in(e)) return bad;
    }
  }
  return std::nullopt;
}

const std::string& member_for_handle(const std::string& handle) {
  static const std::string data = "data";
  return handle == "input" ? data : handle;
}

}  // namespace

// The whole document is checked before any text is made, so a failure gives only the message with
// the byte's position, counted within the one string that holds it.
Result<std::string> write_json_document(const json::Json& doc, bool pretty) {
  if (auto bad = invalid_utf8_in(doc)) return make_error(fmt::format("serialization failed: {}", *bad));
  return pretty ? json::to_indented(doc) : json::to_compact(doc);
}

// Returns an error for unreadable settings, a failed port reader, or a failed write when on_error
// is "stop". In the other cases a failed write still ends with stats.
asio::awaitable<Result<monitor::NodeStats>> run_json_serializer(NodeContext ctx, NodePorts ports) {
  const std::string node_id = ctx.node_id();
  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return make_error(fmt::format("json_serializer {}: {}", node_id, spec.error()));
  auto read = read_ser_plan(*spec);
  if (!read) co_return make_error(fmt::format("json_serializer {}: invalid config: {}", node_id, read.error()));
  // The node reads no props: every prop given is reported unused.
  plan::report_unused_props(*spec, "json_serializer", node_id);
  const SerPlan plan = std::move(*read);
  const NodeClock::time_point start = NodeClock::now();
  monitor::NodeStats stats;

  // Every port drained at once; each keeps its rows in arrival order.
  std::map<std::string, std::vector<plan::Row>> gathered;
  {
    runtime::JoinSet<GatheredPort> readers;
    for (auto& [name, receiver] : ports.inputs) {
      // Makes an entry before anything is read, so the key exists for each port from the start. A
      // port without rows is then listed as "name(0)" and can still give an empty array.
      gathered[name];
      readers.spawn(gather_port(name, std::move(receiver)));
    }
    ports.inputs.clear();
    for (;;) {
      std::optional<runtime::TaskResult<GatheredPort>> ended = co_await readers.join_next();
      if (!ended) break;
      if (!ended->ok()) co_return make_error(fmt::format("json_serializer {}: {}", node_id, ended->description()));
      GatheredPort& port = ended->value();
      stats.rows_in += port.rows.size();
      // Stored by handle and not by order of arrival, so the document does not depend on which
      // reader ends first. The map keeps handles sorted by name.
      gathered[port.handle] = std::move(port.rows);
    }
  }
  std::string received;
  for (const auto& [handle, rows] : gathered) {
    if (!received.empty()) received += ", ";
    received += fmt::format("{}({})", handle, rows.size());
  }
  diag::stderr_line(fmt::format("[json_serializer {}] handles received: {}", node_id, received));

  HandleRows handle_rows;
  for (const auto& [handle, rows] : gathered) {
    auto refs = std::make_shared<RowRefs>();
    refs->reserve(rows.size());
    // These pointers lead into the vectors held by `gathered`. Those must not be changed or moved
    // until the document is built.
    for (const plan::Row& r : rows) refs->push_back(&r);
    handle_rows.emplace(handle, std::move(refs));
  }

  json::Json doc = json::Json::object();
  TreeContext tree_ctx;
  tree_ctx.plan = &plan;
  tree_ctx.variables = &ctx.variables;
  // A tree takes precedence over mappings, but the mappings stay in use beneath it: its arrays
  // consult them for `dedup` and for the fields of arrays without children.
  if (!plan.tree.empty()) {
    // At the top no handle has a current row yet, so a value outside an array reads the first row
    // of its handle.
    const CurrentRows none;
    for (const TreeNode& node : plan.tree) {
      // No value means the key is left out altogether, which differs from writing it as null.
      if (auto v = build_json_tree(node, handle_rows, none, tree_ctx, true)) doc[node.key] = std::move(*v);
    }
  } else if (!plan.mappings.empty()) {
    // Goes by the mappings and not by the ports. A mapped handle that has no port gives an empty
    // array, and a port without a mapping does not appear.
    for (const auto& [handle, mapping] : plan.mappings) {
      json::Json arr = json::Json::array();
      for (const plan::Row* row : select_handle_rows(handle, handle_rows, plan.mappings, {})) {
        arr.push_back(mapping.fields.empty() ? plan::row_to_json(*row)
                                             : flow_row_to_json(*row, mapping.fields, plan.null_default));
      }
      doc[member_for_handle(handle)] = std::move(arr);
    }
  } else {
    for (const auto& [handle, rows] : gathered) {
      json::Json arr = json::Json::array();
      for (const plan::Row& row : rows) arr.push_back(plan::row_to_json(row));
      doc[member_for_handle(handle)] = std::move(arr);
    }
  }
  // With the envelope "root", {"data":[]} becomes {"root":{"data":[]}}.
  if (!plan.envelope.empty()) {
    json::Json wrapped = json::Json::object();
    wrapped[plan.envelope] = std::move(doc);
    doc = std::move(wrapped);
  }

  auto text = write_json_document(doc, plan.pretty);
  // Drops the document tree before waiting on the send, so that it and its text are not both held
  // while the receiver is slow.
  doc = json::Json();
  auto output = ports.outputs.find(std::string_view("output"));
  const bool has_output = output != ports.outputs.end();
  if (text) {
    diag::stderr_line(fmt::format("[json_serializer {}] documento generato: {} caratteri", node_id, text->size()));
    if (has_output) {
      plan::Row row;
      plan::put_row_field(row, plan.output_field, plan::Value::string(std::move(*text)));
      // The row is counted only when the send reports success.
      if (co_await send_row(output->second, std::move(row))) stats.rows_out = 1;
    }
  } else {
    const std::string message = text.error();
    diag::stderr_line(fmt::format("[json_serializer {}] {}", node_id, message));
    if (plan.on_error == "stop") co_return make_error(fmt::format("json_serializer {}: {}", node_id, message));
    if (plan.on_error == "reject") {
      // The rejection is counted even if no "reject" port is connected. When there is one, its row
      // holds just the message, because the failure concerns the whole document and not a single
      // input row.
      stats.rows_rejected = 1;
      if (auto reject = ports.outputs.find(std::string_view("reject")); reject != ports.outputs.end()) {
        plan::Row row;
        plan::put_row_field(row, "_json_error", plan::Value::string(message));
        co_await send_row(reject->second, std::move(row));
      }
    } else {
      // Any other setting continues with a null in the output field, so later nodes still get
      // their one row.
      stats.rows_out = 1;
      if (has_output) {
        plan::Row row;
        plan::put_row_field(row, plan.output_field, plan::Value::null());
        co_await send_row(output->second, std::move(row));
      }
    }
  }

  // One warning per key with a count, instead of one per value, keeps a large input from flooding
  // the log. The list can fill only when a tree is used with `apply_types` on.
  for (const auto& [key, conversion] : tree_ctx.conversions) {
    monitor::emit_node_log(ctx.source, ctx.label(), "warn", 0,
                           fmt::format("field '{}': {} value(s) could not be converted to {} and were kept as they are",
                                       key, conversion.count, conversion.type),
                           "panel");
  }
  stats.elapsed_ms = elapsed_ms_since(start);
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

// An input is not required: with no ports, no tree and no mappings the body writes an empty
// object.
NodeKindDefinition kind_definition() {
  return {.kind = "json_serializer", .shape = PortShape::whole_maps, .requires_input = false,
          .body = run_json_serializer};
}

}  // namespace velmora::nodes::json_serializer
