/*
 * Shapes the proxy's address and path pieces and reports failures, so both node kinds do it alike.
 */
#include "nodes/kafka_rest/kafka_rest.h"

#include "base/percent_encoding.h"
#include "monitor/node_events.h"

namespace velmora::nodes::kafka_rest {

std::string proxy_base_url(std::string_view setting) {
  while (!setting.empty() && setting.back() == '/') setting.remove_suffix(1);
  return std::string(setting);
}

std::string url_segment(std::string_view name) { return text::percent_encode_unreserved(name); }

Error fail_published(const engine::NodeContext& ctx, std::string text) {
  // Emitted first, since the return below moves the text away.
  monitor::emit_node_failed(ctx.source, text);
  return make_error(std::move(text));
}

}  // namespace velmora::nodes::kafka_rest
