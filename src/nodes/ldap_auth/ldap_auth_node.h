#pragma once
// The ldap_auth node: for each input row, looks the user up on one service connection, checks
// the row's password by binding as the entry found on a connection of its own, optionally
// checks membership of a required group, and sends the row, its password field emptied, to
// "output" (authenticated) or "reject" (with the reason). The user name is escaped before it
// goes into the filter, so it can never widen the search.
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_kind.h"
#include "monitor/node_stats.h"

namespace velmora::nodes::ldap_auth {

asio::awaitable<Result<monitor::NodeStats>> run_ldap_auth(engine::NodeContext ctx, engine::NodePorts ports);

engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::ldap_auth
