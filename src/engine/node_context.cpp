#include "engine/node_context.h"

namespace velmora::engine {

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

}  // namespace velmora::engine
