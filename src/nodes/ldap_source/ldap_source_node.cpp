/*
 * Streams the entries of one directory search as rows. After the optional input has ended, the
 * settings are read, a connection is opened and the search started; each entry is then pulled,
 * turned into a row and flushed before the next is requested. The pull races against the run's
 * termination, so a slow directory cannot hold up a cancelled run. The search's final result is
 * read last and can still fail the node after rows have gone out.
 */
#include "nodes/ldap_source/ldap_source_node.h"

#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/numbers.h"
#include "base/text.h"
#include "connectors/cleartext_password.h"
#include "connectors/ldap_connection.h"
#include "engine/node_kit.h"
#include "runtime/race.h"

namespace velmora::nodes::ldap_source {
namespace {

using connectors::LdapEntry;
using connectors::LdapScope;

struct LdapSourceSettings {
  connectors::LdapResource connection;
  // Kept as text because the log line shows it as configured; scope_of translates it for the
  // request.
  std::string scope;
  std::string filter;
  std::vector<std::string> attributes;
  int page_size = 500;
  std::string multi_value;
};

// Text that is no number, or one beyond 32 bits, falls back to 500, while a number below 1 becomes
// 1: "abc" and "3000000000" give 500, "0" and "-5" give 1. The range is checked first, so the cast
// cannot lose digits.
int read_page_size(std::string_view text) {
  auto n = numbers::parse_i64(text);
  if (!n || *n > std::numeric_limits<std::int32_t>::max() || *n < std::numeric_limits<std::int32_t>::min()) return 500;
  return *n < 1 ? 1 : static_cast<int>(*n);
}

// The match is exact, and whatever is neither "base" nor "one" searches the whole subtree.
LdapScope scope_of(std::string_view text) {
  if (text == "base") return LdapScope::base;
  if (text == "one") return LdapScope::one_level;
  return LdapScope::subtree;
}

// Turns an attribute's values into one field. For the values a and b, "first" gives a, "join"
// gives "a;b", and any other mode gives a JSON array of both. With no values, or a null pointer
// for an absent attribute, these become null, an empty string and an empty array.
plan::Value attribute_value(const std::vector<std::string>* values, std::string_view multi_value) {
  const bool none = values == nullptr || values->empty();
  if (multi_value == "first") return none ? plan::Value::null() : plan::Value::string(values->front());
  if (multi_value == "join") {
    std::string joined;
    if (!none)
      for (std::size_t i = 0; i < values->size(); ++i) joined += (i ? ";" : "") + (*values)[i];
    return plan::Value::string(std::move(joined));
  }
  json::Json array = json::Json::array();
  if (!none)
    for (const std::string& v : *values) array.push_back(v);
  return plan::Value::json(std::move(array));
}

plan::Row entry_row(const LdapEntry& entry, const LdapSourceSettings& s) {
  plan::Row row = plan::new_empty_row();
  plan::set_row_field(row, "dn", plan::Value::string(entry.dn));
  // With attributes configured, every row gets those fields, absent ones filled by
  // attribute_value's rule for no values. Without them the fields follow what each entry holds, so
  // rows may differ in their fields.
  if (!s.attributes.empty()) {
    for (const std::string& name : s.attributes) plan::set_row_field(row, name, attribute_value(entry.find(name), s.multi_value));
  } else {
    for (const auto& [name, values] : entry.attributes) plan::set_row_field(row, name, attribute_value(&values, s.multi_value));
  }
  return row;
}

Error fail_ldap_source(const engine::NodeContext& ctx, std::string_view message) {
  return engine::fail_node_published(ctx, "ldap_source", message);
}

// Gives the race a coroutine to wait on; the token is taken by value, so the coroutine's frame
// holds it for as long as the wait lasts.
asio::awaitable<void> until_terminated(engine::TerminationToken termination) { co_await termination.cancelled(); }

}  // namespace

asio::awaitable<Result<monitor::NodeStats>> run_ldap_source(engine::NodeContext ctx, engine::NodePorts ports) {
  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return make_error(fmt::format("ldap_source {}: {}", ctx.node_id(), spec.error()));
  // Awaited before anything is read from the settings or sent to the directory; the row itself is
  // not used, only a failure to read it.
  auto waiting = engine::read_parameter_row(std::string(ctx.node_id()), "ldap_source", std::move(ports.main_input));
  auto parameter = co_await std::move(waiting);
  if (!parameter) co_return make_error(parameter.error());

  auto connection = connectors::read_ldap_resource(*spec);
  LdapSourceSettings s;
  std::string base_dn = plan::read_prop_text(*spec, "baseDN", "");
  s.scope = plan::read_prop_text(*spec, "scope", "subtree");
  s.filter = plan::read_prop_text(*spec, "filter", "(objectClass=*)");
  s.attributes = text::split_comma_list(plan::read_prop_text(*spec, "attributes", ""));
  s.page_size = read_page_size(plan::read_prop_text(*spec, "pageSize", "500"));
  s.multi_value = plan::read_prop_text(*spec, "multiValue", "array");
  plan::report_unused_props(*spec, "ldap_source", ctx.node_id());
  if (!connection) co_return fail_ldap_source(ctx, connection.error());
  s.connection = std::move(*connection);
  // The node's base DN replaces the resource's, and the check below is made on the result, so
  // either one is enough.
  if (!base_dn.empty()) s.connection.base_dn = std::move(base_dn);
  if (s.connection.host.empty()) co_return fail_ldap_source(ctx, "host not configured (connect an LDAP resource)");
  if (s.connection.base_dn.empty()) co_return fail_ldap_source(ctx, "base DN not configured");

  const auto start = engine::NodeClock::now();
  monitor::emit_node_log(ctx.source, ctx.label(), "info", 0,
                         fmt::format("LDAP: search base={} scope={} filter={}", s.connection.base_dn, s.scope, s.filter),
                         "panel");
  // Warns only when there is both a bind DN and a password, as otherwise no password would be
  // sent.
  if (connectors::ldap_without_tls(s.connection) && !s.connection.bind_dn.empty() && !s.connection.password.empty())
    connectors::warn_cleartext_password(ctx.source, "LDAP", s.connection.host);
  auto connecting = connectors::connect_ldap(s.connection);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return fail_ldap_source(ctx, connected.error());
  connectors::LdapConnection conn = std::move(*connected);

  connectors::LdapSearchRequest request;
  request.base_dn = s.connection.base_dn;
  request.scope = scope_of(s.scope);
  request.filter = s.filter;
  // In LDAP "*" stands for all user attributes; operational ones come only when named.
  request.attributes = s.attributes.empty() ? std::vector<std::string>{"*"} : s.attributes;
  request.page_size = s.page_size;
  auto starting = conn.search(std::move(request));
  auto started = co_await std::move(starting);
  if (!started) co_return fail_ldap_source(ctx, fmt::format("search failed — {}", started.error()));
  connectors::LdapSearch search = std::move(*started);

  // Stays empty when no output is connected; the entries are then still read and counted.
  std::optional<engine::RowBatchWriter> output;
  if (ports.main_output) output.emplace(*ports.main_output);
  std::uint64_t entries = 0;
  while (!ctx.termination.is_cancelled()) {
    // The wait for the directory gives way to the run's termination.
    auto pulling = search.next();
    auto terminated = until_terminated(ctx.termination);
    auto racing = runtime::race(std::move(pulling), std::move(terminated));
    auto first = co_await std::move(racing);
    // Index 1 means the termination won the race; the entry being waited for is given up, and the
    // code after the loop still runs.
    if (first.index() == 1) break;
    Result<std::optional<LdapEntry>>& next = std::get<0>(first);
    if (!next) {
      co_return fail_ldap_source(ctx, fmt::format("entry read failed — {}", next.error()));
    }
    // A successful answer without an entry marks the end of the search, unlike the error handled
    // above.
    if (!*next) break;
    // Each row is queued before the next entry is asked for, so a full output holds the
    // search back.
    if (output) {
      // Either break leaves the entry out of the count, which covers only rows the output accepted
      // and flushed.
      if (!output->push(entry_row(**next, s))) break;
      if (!co_await output->flush()) break;
    }
    ++entries;
  }
  // Reached from every break above: end of entries, termination or a closed output.
  auto finishing = search.finish();
  const connectors::LdapFinalResult final = co_await std::move(finishing);
  // Rows already sent stay sent; a non-zero code makes the node fail, so a search cut short by the
  // server does not pass for a complete one.
  if (final.code != 0) co_return fail_ldap_source(ctx, fmt::format("risultato search — {}", final.text));

  monitor::NodeStats stats;
  stats.rows_out = entries;
  stats.elapsed_ms = engine::elapsed_ms_since(start);
  monitor::emit_node_log(ctx.source, ctx.label(), "ok", 0, fmt::format("LDAP: {} entries in {}ms", entries, stats.elapsed_ms),
                         "panel");
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

engine::NodeKindDefinition kind_definition() {
  return {.kind = "ldap_source", .shape = engine::PortShape::main_in_out, .requires_input = false, .body = run_ldap_source};
}

}  // namespace velmora::nodes::ldap_source
