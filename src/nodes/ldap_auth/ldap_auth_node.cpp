/*
 * Authenticates rows against a directory: one service connection finds each user's entry, and a
 * second, short-lived connection binds as that entry to test the password. The settings are read
 * once, then rows are handled strictly one after another, each search and bind finishing before
 * the next row starts. A row's outcome travels as a plain text, empty for success and otherwise
 * the reason written into the rejected row. Trouble with a single row therefore only rejects that
 * row, while a bad configuration or a failed service connection fails the whole node.
 */
#include "nodes/ldap_auth/ldap_auth_node.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "connectors/cleartext_password.h"
#include "connectors/ldap_connection.h"
#include "engine/node_kit.h"

namespace velmora::nodes::ldap_auth {
namespace {

using connectors::LdapEntry;

// Filled once before the first row and then only read; the row coroutines hold a pointer to it, so
// it must outlive them.
struct LdapAuthSettings {
  connectors::LdapResource connection;
  std::string username_field;
  std::string password_field;
  std::string login_attribute;
  std::string user_filter;
  std::string require_group;
  std::vector<std::string> return_attributes;
  // Derived from the return attributes and the required group, so it has to be worked out after
  // both are read.
  std::vector<std::string> search_attributes;
};

// What to ask the directory for: the attributes to return, plus memberOf when a group is required.
// Names are compared without regard to ASCII case, so a listed "MEMBEROF" is not added again. With
// "mail" and a group the result is mail, memberOf; with neither it is cn, because in LDAP an empty
// list asks for all user attributes.
std::vector<std::string> search_attributes_of(const LdapAuthSettings& s) {
  std::vector<std::string> list = s.return_attributes;
  if (!s.require_group.empty()) {
    bool listed = false;
    for (const std::string& name : list) listed = listed || text::ascii_lower(name) == "memberof";
    if (!listed) list.emplace_back("memberOf");
  }
  if (list.empty()) list.emplace_back("cn");
  return list;
}

// Moves the sender out of the map and erases its entry, leaving the caller as the holder; nothing
// when no port has that name.
std::optional<engine::PortSender> take_named_port(engine::OutputPorts& outputs, std::string_view name) {
  auto it = outputs.find(name);
  if (it == outputs.end()) return std::nullopt;
  std::optional<engine::PortSender> port(std::move(it->second));
  outputs.erase(it);
  return port;
}

// A field the row lacks reads as empty text, which check_row then refuses as missing credentials.
std::string field_text(const plan::Row& row, std::string_view name) {
  auto index = plan::find_field_index(*row.schema, name);
  return index ? plan::value_to_text(row.values[*index]) : std::string();
}

Error fail_ldap_auth(const engine::NodeContext& ctx, std::string_view message) {
  return engine::fail_node_published(ctx, "ldap_auth", message);
}

// The user's entry, or the reason the row fails.
asio::awaitable<Result<LdapEntry>> find_user(connectors::LdapConnection* service, const LdapAuthSettings* s,
                                             std::string username) {
  const std::string login = fmt::format("({}={})", s->login_attribute, connectors::escape_filter_value(username));
  connectors::LdapSearchRequest request;
  request.base_dn = s->connection.base_dn;
  // The extra filter is put in as written, so it must bring its own parentheses: user "ann" with
  // "(active=1)" gives "(&(uid=ann)(active=1))". Only the user name is escaped.
  request.filter = s->user_filter.empty() ? login
                                          : fmt::format("(&({}={}){})", s->login_attribute,
                                                        connectors::escape_filter_value(username), s->user_filter);
  request.attributes = s->search_attributes;
  auto starting = service->search(std::move(request));
  auto started = co_await std::move(starting);
  if (!started) co_return make_error(fmt::format("search failed: {}", started.error()));
  connectors::LdapSearch search = std::move(*started);
  std::vector<LdapEntry> entries;
  // The search is read to its end even after a second entry, since the final result is asked for
  // only once the entries have run out.
  for (;;) {
    auto pulling = search.next();
    auto next = co_await std::move(pulling);
    if (!next) co_return make_error(fmt::format("search failed: {}", next.error()));
    if (!*next) break;
    entries.push_back(std::move(**next));
  }
  auto finishing = search.finish();
  const connectors::LdapFinalResult final = co_await std::move(finishing);
  // A search can deliver entries and still end with an error code; those entries are then dropped,
  // as the match may be incomplete.
  if (final.code != 0) co_return make_error(fmt::format("search rejected: {}", final.text));
  if (entries.empty()) co_return make_error("user not found");
  // With several matches there is no telling whose password to test, so none is tried.
  if (entries.size() > 1) co_return make_error("multiple entries match (ambiguous)");
  co_return std::move(entries.front());
}

// Empty when the user is authenticated, else the reason.
asio::awaitable<std::string> check_row(connectors::LdapConnection* service, const LdapAuthSettings* s,
                                       std::string username, std::string password, LdapEntry* entry) {
  // An empty password must stop here: LDAP treats a simple bind with a DN and no password as
  // unauthenticated, and a server may answer it with success.
  if (username.empty() || password.empty()) co_return "missing credentials (empty username or password)";
  auto finding = find_user(service, s, username);
  auto found = co_await std::move(finding);
  if (!found) co_return found.error();
  *entry = std::move(*found);
  // A copy of the service settings with only the identity replaced, so the user's bind goes to the
  // same host in the same way while the service connection keeps its own identity for the next
  // search.
  connectors::LdapResource user = s->connection;
  user.bind_dn = entry->dn;
  user.password = std::move(password);
  auto binding = connectors::connect_ldap(std::move(user));
  auto bound = co_await std::move(binding);
  // Why the user's own bind failed is not told: the row only learns the password was not taken.
  if (!bound) co_return "invalid password";
  // The bind was all this connection was for; the group check below works on the entry already
  // fetched.
  auto unbinding = bound->unbind();
  co_await std::move(unbinding);
  if (!s->require_group.empty()) {
    const std::vector<std::string>* groups = entry->find("memberOf");
    const std::string wanted = text::ascii_lower(s->require_group);
    bool member = false;
    // The group must equal a whole memberOf value apart from ASCII case: "CN=Ops,DC=x" matches
    // "cn=ops,dc=x", but the bare name "ops" does not. An entry without memberOf belongs to no
    // group.
    if (groups)
      for (const std::string& g : *groups) member = member || text::ascii_lower(g) == wanted;
    if (!member) co_return "does not belong to the required group";
  }
  co_return std::string();
}

}  // namespace

// Reads the settings, opens the service connection, then checks rows until the input ends, the run
// is cancelled or the output closes. All three endings unbind and report the statistics gathered
// so far.
asio::awaitable<Result<monitor::NodeStats>> run_ldap_auth(engine::NodeContext ctx, engine::NodePorts ports) {
  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return make_error(fmt::format("ldap_auth {}: {}", ctx.node_id(), spec.error()));
  auto connection = connectors::read_ldap_resource(*spec);
  LdapAuthSettings s;
  s.username_field = plan::read_prop_text(*spec, "usernameField", "username");
  s.password_field = plan::read_prop_text(*spec, "passwordField", "password");
  s.login_attribute = plan::read_prop_text(*spec, "loginAttribute", "uid");
  std::string base_dn = plan::read_prop_text(*spec, "baseDN", "");
  s.user_filter = plan::read_prop_text(*spec, "userFilter", "");
  s.require_group = plan::read_prop_text(*spec, "requireGroup", "");
  s.return_attributes = text::split_comma_list(plan::read_prop_text(*spec, "returnAttributes", ""));
  s.search_attributes = search_attributes_of(s);
  plan::report_unused_props(*spec, "ldap_auth", ctx.node_id());
  // Held back until here so that unused settings are reported even when the LDAP resource cannot
  // be read.
  if (!connection) co_return fail_ldap_auth(ctx, connection.error());
  s.connection = std::move(*connection);
  // The node's own base DN wins over the one from the resource.
  if (!base_dn.empty()) s.connection.base_dn = std::move(base_dn);
  if (s.connection.host.empty()) co_return fail_ldap_auth(ctx, "host not configured (connect an LDAP resource)");

  // Either port may be left unconnected; its rows are then still checked and counted, but go
  // nowhere.
  std::optional<engine::PortSender> output_port = take_named_port(ports.outputs, "output");
  std::optional<engine::PortSender> reject_port = take_named_port(ports.outputs, "reject");
  const auto start = engine::NodeClock::now();
  // The users' own binds send their passwords whatever the service account does.
  if (connectors::ldap_without_tls(s.connection))
    connectors::warn_cleartext_password(ctx.source, "LDAP", s.connection.host);
  auto connecting = connectors::connect_ldap(s.connection);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return fail_ldap_auth(ctx, connected.error());
  connectors::LdapConnection service = std::move(*connected);

  monitor::NodeStats stats;
  engine::RowBatchReader input(*ports.main_input, 1);
  // The two ports differ when their receiver goes away: a closed reject port only stops the
  // sending of rejected rows, while a closed output ends the node.
  bool reject_open = reject_port.has_value();
  bool output_closed = false;
  while (!output_closed) {
    auto receiving = input.next();
    if (!co_await std::move(receiving)) break;
    for (plan::Row& row : input.rows()) {
      // Asked before each row, since a row can cost a search and a bind. The flag is borrowed to
      // leave both loops.
      if (ctx.termination.is_cancelled()) {
        output_closed = true;
        break;
      }
      ++stats.rows_in;
      const std::string username = field_text(row, s.username_field);
      LdapEntry entry;
      // The entry is filled through the pointer and lives in this loop body, so the check has to
      // be awaited before the iteration ends.
      auto checking = check_row(&service, &s, username, field_text(row, s.password_field), &entry);
      const std::string reason = co_await std::move(checking);
      // The password never leaves the node.
      plan::set_row_field(row, s.password_field, plan::Value::null());
      if (reason.empty()) {
        plan::set_row_field(row, "authenticated", plan::Value::boolean(true));
        // Returned attributes take the form of JSON arrays whatever their number of values: one
        // mail address gives a one-element array, a missing attribute an empty one.
        for (const std::string& name : s.return_attributes) {
          json::Json values = json::Json::array();
          if (const std::vector<std::string>* found = entry.find(name))
            for (const std::string& v : *found) values.push_back(v);
          plan::set_row_field(row, name, plan::Value::json(std::move(values)));
        }
        monitor::emit_node_log(ctx.source, ctx.label(), "ok", 0, fmt::format("Auth OK: {}", username), "panel");
        if (output_port) {
          auto sending = engine::send_row(*output_port, std::move(row));
          // A row the output no longer takes is not counted as passed on.
          if (!co_await std::move(sending)) {
            output_closed = true;
            break;
          }
        }
        ++stats.rows_out;
      } else {
        plan::set_row_field(row, "authenticated", plan::Value::boolean(false));
        plan::set_row_field(row, "auth_error", plan::Value::string(reason));
        monitor::emit_node_log(ctx.source, ctx.label(), "warn", 0, fmt::format("Auth FAILED: {} — {}", username, reason),
                               "panel");
        if (reject_open) {
          auto sending = engine::send_row(*reject_port, std::move(row));
          reject_open = co_await std::move(sending);
        }
        // Counts the decision, not the delivery, so it grows even with no reject port open.
        ++stats.rows_rejected;
      }
    }
  }
  auto unbinding = service.unbind();
  co_await std::move(unbinding);
  stats.elapsed_ms = engine::elapsed_ms_since(start);
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

engine::NodeKindDefinition kind_definition() {
  return {.kind = "ldap_auth", .shape = engine::PortShape::main_in_whole_outputs, .requires_input = true,
          .body = run_ldap_auth};
}

}  // namespace velmora::nodes::ldap_auth
