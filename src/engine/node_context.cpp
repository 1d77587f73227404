/*
 * Prepares the context a repeated attempt starts from, and publishes a node's failures and panel
 * messages under its event source.
 */
#include "engine/node_context.h"

#include <fmt/format.h>

namespace velmora::engine {

// The copy is made field by field: a field added to NodeContext but not here would silently start
// a retry with its default value.
NodeContext copy_context_without_ports(const NodeContext& ctx) {
  NodeContext copy;
  copy.source = ctx.source;
  copy.config = ctx.config;
  copy.settings_json = ctx.settings_json;
  copy.variables = ctx.variables;
  copy.resources = ctx.resources;
  copy.transactions = ctx.transactions;
  copy.datasets = ctx.datasets;
  copy.lane_abort = ctx.lane_abort;
  copy.termination = ctx.termination;
  copy.completion = ctx.completion;
  copy.counters = ctx.counters;
  if (ctx.error_handler) copy.error_handler = *ctx.error_handler;
  copy.deadline = ctx.deadline;
  copy.node_type = ctx.node_type;
  return copy;
}

// Event and returned error carry the same text: kind "tmap", node "n1" and message "bad key" give
// "tmap n1: bad key".
Error fail_node_published(const NodeContext& ctx, std::string_view kind, std::string_view message) {
  std::string text = fmt::format("{} {}: {}", kind, ctx.node_id(), message);
  monitor::emit_node_failed(ctx.source, text);
  return make_error(std::move(text));
}

void panel_log(const NodeContext& ctx, std::string_view level, std::string message) {
  monitor::emit_node_log(ctx.source, ctx.label(), level, 0, std::move(message), "panel");
}

}  // namespace velmora::engine
