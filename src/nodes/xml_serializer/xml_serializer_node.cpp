/*
 * Collects all input rows in memory and writes them as XML documents. run_xml_serializer reads the
 * plan, lets gather_xml_handles drain the ports into lists keyed by handle, and then picks a mode:
 * a plan with a tree gives one document for all handles, a plan without one gives a document per
 * row. Both modes wrap their body with xml_document_text and pass it to the well-formedness check,
 * whose outcome sends it to the output, rejects it, skips it or fails the node. XmlSerializerRun
 * carries the writers and counts between these steps.
 */
#include "nodes/xml_serializer/xml_serializer_node.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/diagnostics.h"
#include "base/text.h"
#include "engine/node_kit.h"
#include "engine/wait_any_ready.h"
#include "formats/xml_writing.h"
#include "nodes/xml_serializer/xml_legacy_mapping.h"
#include "nodes/xml_serializer/xml_tree_mode.h"

namespace velmora::nodes::xml_serializer {

using namespace engine;

namespace {

using RowsByHandle = std::map<std::string, std::vector<plan::Row>, std::less<>>;

// Every port is drained side by side: one upstream node may feed two of them, and waiting for
// one to end while another's channel is full would stall both.
asio::awaitable<std::uint64_t> gather_xml_handles(InputPorts* inputs, RowsByHandle* rows) {
  std::vector<std::pair<std::vector<plan::Row>*, PortReceiver*>> open;
  // The pointers stay valid because a std::map does not move its entries when others are added. A
  // port that never sends a row still gets an empty list under its handle.
  for (auto& [handle, receiver] : *inputs) open.emplace_back(&(*rows)[handle], &receiver);
  std::uint64_t taken = 0;
  while (!open.empty()) {
    bool took = false;
    for (std::size_t i = 0; i < open.size();) {
      bool ended = false;
      const std::size_t n = open[i].second->try_receive_many(*open[i].first, kRowBatch, ended);
      taken += n;
      took = took || n > 0;
      // A port leaves only when it has ended and gave nothing in this pass. If the last rows
      // arrive together with the end, they are kept and the port is removed on the next pass.
      if (ended && n == 0) {
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        // Advances only when nothing was erased, since an erase moves the next port into position
        // i.
        ++i;
      }
    }
    // Waits only after a full pass that took no rows; as long as some port delivers, the ports are
    // polled again at once.
    if (took || open.empty()) continue;
    std::vector<PortReceiver*> watched;
    for (auto& entry : open) watched.push_back(entry.second);
    auto wait = wait_any_ready(std::move(watched));
    co_await std::move(wait);
  }
  co_return taken;
}

// The mapping used when the plan has none: one plain element per column, sorted by byte order,
// without the columns whose names start with two underscores. A row with b, a and __id gives the
// elements a and b.
std::vector<XmlLegacyNode> synthesised_legacy_nodes(const plan::Row& row) {
  std::vector<std::string> names;
  for (const std::string& n : row.names())
    if (!(n.size() >= 2 && n.starts_with("__"))) names.push_back(n);
  std::sort(names.begin(), names.end());
  std::vector<XmlLegacyNode> nodes;
  for (std::string& n : names) {
    XmlLegacyNode node;
    // The name is copied here before the next line moves it into source_field; the two lines
    // cannot change places.
    node.xml_name = n;
    node.source_field = std::move(n);
    node.kind = "element";
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// The writers are empty when their port is not connected; documents meant for such a port are
// still checked and rejections still counted.
struct XmlSerializerRun {
  monitor::NodeStats stats;
  std::optional<RowBatchWriter> output;
  std::optional<RowBatchWriter> reject;
};

// Tree mode: one document for all handles, one row out (or rejected).
asio::awaitable<Result<void>> xml_tree_document(const NodeContext* ctx, const XmlPlan* plan, const RowsByHandle* rows,
                                                const std::string* frame_root, const std::string* declarations,
                                                XmlSerializerRun* run) {
  XmlHandleRows handles;
  for (const auto& [handle, list] : *rows) {
    auto pointers = std::make_shared<std::vector<const plan::Row*>>();
    pointers->reserve(list.size());
    // The tree works on borrowed rows, so the lists in rows must not change until the body is
    // built.
    for (const plan::Row& row : list) pointers->push_back(&row);
    handles.emplace(handle, std::move(pointers));
  }
  const std::string body =
      build_xml_tree(plan->tree, handles, plan->mappings, plan->tree, 1, plan->pretty, nullptr, ctx->variables);
  std::string document = xml_document_text(*plan, *frame_root, *declarations, body);
  // The size has to be logged before the check, which takes the document over.
  diag::stderr_line(fmt::format("[xml_serializer {}] documento generato: {} caratteri", ctx->node_id(), document.size()));
  formats::XmlCheckOutcome outcome = formats::check_xml_well_formed(plan->validate, plan->on_error, std::move(document));
  // The row is a new one with the document or the error text as its field; no input row is carried
  // along.
  plan::Row row = plan::new_empty_row();
  using Kind = formats::XmlCheckOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Accepted:
      plan::put_row_field(row, plan->output_field, plan::Value::string(std::move(outcome.text)));
      if (run->output) {
        (void)run->output->push(std::move(row));
        (void)co_await run->output->flush();
        // Set only when the output is connected, and only after the flush has run.
        run->stats.rows_out = run->output->delivered();
      }
      break;
    case Kind::Rejected:
      plan::put_row_field(row, "_xml_error", plan::Value::string(std::move(outcome.text)));
      if (run->reject) {
        (void)run->reject->push(std::move(row));
        (void)co_await run->reject->flush();
      }
      // One document is one rejection here, however many input rows went into it.
      run->stats.rows_rejected = 1;
      break;
    case Kind::Skipped:
      run->stats.rows_rejected = 1;
      break;
    // Fails the node before anything has been sent, as the single document was the only candidate.
    case Kind::Stopped:
      co_return make_error(
          fmt::format("xml_serializer {}: the produced XML is not well formed: {}", ctx->node_id(), outcome.text));
  }
  co_return Result<void>{};
}

// Row mode: one document per selected row, the row sent on with the document added.
asio::awaitable<Result<void>> xml_row_documents(const NodeContext* ctx, const XmlPlan* plan, RowsByHandle* rows,
                                                const std::string* frame_root, const std::string* declarations,
                                                XmlSerializerRun* run) {
  std::vector<std::vector<plan::Row>*> selected;
  // A handle called "input" is used alone and the others are then ignored, even if its list is
  // empty. Without it the lists follow one another in the byte order of their handles: the rows of
  // "a", then those of "b".
  if (auto input = rows->find(std::string_view("input")); input != rows->end()) {
    selected.push_back(&input->second);
  } else {
    for (auto& [handle, list] : *rows) selected.push_back(&list);
  }
  using Kind = formats::XmlCheckOutcome::Kind;
  for (std::vector<plan::Row>* list : selected) {
    for (plan::Row& row : *list) {
      std::vector<XmlLegacyNode> synthesised;
      // Built again for each row, because rows may have different columns, and before the document
      // is added to the row, so the output field is not written into its own document.
      if (plan->legacy.empty()) synthesised = synthesised_legacy_nodes(row);
      // A reference to whichever list applies, without a copy; synthesised therefore has to live
      // as long as the loop body.
      const std::vector<XmlLegacyNode>& nodes = plan->legacy.empty() ? synthesised : plan->legacy;
      const std::string body = write_xml_mapping_element(row, nodes, 1, plan->pretty);
      formats::XmlCheckOutcome outcome = formats::check_xml_well_formed(
          plan->validate, plan->on_error, xml_document_text(*plan, *frame_root, *declarations, body));
      switch (outcome.kind) {
        case Kind::Accepted:
          plan::put_row_field(row, plan->output_field, plan::Value::string(std::move(outcome.text)));
          if (!run->output) break;
          // When the output no longer takes rows the remaining ones are not processed, and this
          // ends the mode without an error. A full batch that cannot be flushed does the same.
          if (!run->output->push(std::move(row))) co_return Result<void>{};
          if (run->output->full() && !co_await run->output->flush()) co_return Result<void>{};
          break;
        case Kind::Rejected:
          // The rejected row keeps its own fields and gains the error text.
          plan::put_row_field(row, "_xml_error", plan::Value::string(std::move(outcome.text)));
          ++run->stats.rows_rejected;
          // Unlike the output, a reject port that refuses rows does not end the loop.
          if (run->reject && run->reject->push(std::move(row)) && run->reject->full()) (void)co_await run->reject->flush();
          break;
        case Kind::Skipped:
          ++run->stats.rows_rejected;
          break;
        case Kind::Stopped:
          // The rows accepted or rejected before this one are sent on before the error is
          // returned.
          if (run->output) (void)co_await run->output->flush();
          if (run->reject) (void)co_await run->reject->flush();
          co_return make_error(
              fmt::format("xml_serializer {}: the produced XML is not well formed: {}", ctx->node_id(), outcome.text));
      }
    }
  }
  co_return Result<void>{};
}

}  // namespace

// Lists the attributes for the root element: its own namespace first, then one per line of
// plan.namespaces. The line "inv = urn:inv" gives xmlns:inv="urn:inv". Lines that are blank, have
// no '=' or lack a prefix or a URI are passed over without an error.
std::vector<std::string> xml_namespace_declarations(const XmlPlan& plan) {
  std::vector<std::string> out;
  if (!plan.root_namespace.empty()) {
    out.push_back(plan.root_ns_prefix.empty() ? fmt::format("xmlns=\"{}\"", plan.root_namespace)
                                              : fmt::format("xmlns:{}=\"{}\"", plan.root_ns_prefix, plan.root_namespace));
  }
  std::string_view rest = plan.namespaces;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    // On the last line find gives npos, so the line takes all that is left, and emptying rest ends
    // the loop.
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    // Splits at the first '=', so a URI may itself contain that sign.
    const std::size_t eq = line.find('=');
    if (line.empty() || eq == std::string_view::npos) continue;
    const std::string_view prefix = text::trim(line.substr(0, eq));
    const std::string_view uri = text::trim(line.substr(eq + 1));
    if (prefix.empty() || uri.empty()) continue;
    out.push_back(fmt::format("xmlns:{}=\"{}\"", prefix, uri));
  }
  return out;
}

// The declarations must bring their own leading space, as they are set directly after the root
// name: "doc" with xmlns="urn:x" and a space before it gives <doc xmlns="urn:x">. The encoding is
// only named in the XML declaration; the text is not converted here.
std::string xml_document_text(const XmlPlan& plan, const std::string& root_name, const std::string& declarations,
                              const std::string& body) {
  const std::string nl = plan.pretty ? "\n" : "";
  std::string out;
  if (plan.xml_declaration) out = fmt::format("<?xml version=\"1.0\" encoding=\"{}\"?>", plan.encoding) + nl;
  out += fmt::format("<{}{}>{}{}{}</{}>", root_name, declarations, nl, body, nl, root_name);
  return out;
}

// Documents are written only after all ports have ended, so the memory needed grows with the whole
// input. Settings that cannot be read fail the node before a row is taken.
asio::awaitable<Result<monitor::NodeStats>> run_xml_serializer(NodeContext ctx, NodePorts ports) {
  const std::string id = ctx.node_id();
  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return make_error(fmt::format("xml_serializer {}: {}", id, spec.error()));
  auto read = read_xml_plan(*spec);
  if (!read) co_return make_error(fmt::format("xml_serializer {}: invalid config: {}", id, read.error()));
  const XmlPlan plan = std::move(*read);
  plan::report_unused_props(*spec, "xml_serializer", id);
  const auto start = NodeClock::now();

  XmlSerializerRun run;
  RowsByHandle rows;
  {
    auto gather = gather_xml_handles(&ports.inputs, &rows);
    run.stats.rows_in = co_await std::move(gather);
  }
  std::string received;
  for (const auto& [handle, list] : rows) {
    if (!received.empty()) received += ", ";
    received += fmt::format("{}({})", handle, list.size());
  }
  diag::stderr_line(fmt::format("[xml_serializer {}] handles received: {}", id, received));

  if (auto it = ports.outputs.find(std::string_view("output")); it != ports.outputs.end()) run.output.emplace(it->second);
  if (auto it = ports.outputs.find(std::string_view("reject")); it != ports.outputs.end()) run.reject.emplace(it->second);

  const std::string root_name = plan.root_ns_prefix.empty() ? plan.root_element
                                                            : fmt::format("{}:{}", plan.root_ns_prefix, plan.root_element);
  std::string declarations;
  // Adds the space before each declaration that xml_document_text relies on.
  for (const std::string& d : xml_namespace_declarations(plan)) declarations += " " + d;

  Result<void> done;
  // With no rows at all, tree mode still writes one document, while row mode writes none.
  if (!plan.tree.empty()) {
    auto tree = xml_tree_document(&ctx, &plan, &rows, &root_name, &declarations, &run);
    done = co_await std::move(tree);
  } else {
    auto each = xml_row_documents(&ctx, &plan, &rows, &root_name, &declarations, &run);
    done = co_await std::move(each);
    // Row mode flushes only full batches as it goes, so the rest is sent here; tree mode flushes
    // its single row itself.
    if (run.output) {
      (void)co_await run.output->flush();
      run.stats.rows_out = run.output->handed();
    }
    if (run.reject) (void)co_await run.reject->flush();
  }
  // Tested after the flushes, so rows already handed over are sent even when the run fails. A
  // failed run reports no completion.
  if (!done) co_return std::move(done).take_error();
  run.stats.elapsed_ms = elapsed_ms_since(start);
  monitor::emit_node_completed(ctx.source, run.stats);
  co_return run.stats;
}

NodeKindDefinition kind_definition() {
  return {.kind = "xml_serializer", .shape = PortShape::whole_maps, .requires_input = false,
          .body = run_xml_serializer};
}

}  // namespace velmora::nodes::xml_serializer
