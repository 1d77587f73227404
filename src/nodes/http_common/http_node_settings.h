#pragma once
// What the HTTP node kinds (source_http, http_request, sink_http) read before their first
// request: the settings envelope, the required URL, and the client all their requests share.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "connectors/http_client.h"
#include "engine/node_context.h"
#include "plan/node_spec.h"

namespace velmora::nodes::http_common {

struct HttpNodeStart {
  plan::NodeSpec spec;
  std::string url;  // `url` as written: requests expand it again with each row's fields
};

// The settings envelope, its unused props reported under the kind, and `url`. Fails with
// "{kind} {id}: {reader's message}", or publishes and fails with "{kind} {id}: URL not
// configured" when `url` is blank. The request settings are read only as each request is
// prepared, so they count as known here: the report names only keys no request reads. `pages`
// says the kind follows pages and joins input fields (the paging keys, passthroughInput).
Result<HttpNodeStart> read_http_node_start(const engine::NodeContext& ctx, std::string_view kind, bool pages);

// The client an HTTP node sends all its requests through, with `timeout` (default 30 seconds)
// for each, from connecting until the answer is in; 0 sets no limit.
std::unique_ptr<connectors::HttpClient> make_node_http_client(const plan::NodeSpec& spec);

}  // namespace velmora::nodes::http_common
