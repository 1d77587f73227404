// The ldap_auth node in lane sessions against the real slapd: rows routed to output or reject
// with their reasons, the group rule, the returned attributes, escaping of the user name, and
// the start-up failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nodes/ldap_node_fixture.h"

namespace velmora::engine::test {
namespace {

using json::Json;

// run_auth() feeds "src" into the node "a" and collects accepted rows in "ok" and refused ones in
// "rej". Since the sink keeps rows from run to run, tests with several runs clear it in between.
class LdapAuthNode : public LdapNodeTest {
 protected:
  // Members of extra replace the service account defaults of the same name, so a test can blank
  // the host or password by passing an empty string.
  json::Json props(json::Json extra) const { return service_props(servers_.ldaps_port, "ldaps", std::move(extra)); }
  // Without with_reject the reject port stays unconnected, which lets a test check that refused
  // rows are still counted.
  Result<SessionNodeStats> run_auth(Json props, Json rows, bool with_reject = true) {
    std::vector<plan::NodePlan> nodes{node("a", "ldap_auth", Json::object(), Json{{"props", std::move(props)}}),
                                      node("src", "test_rows", {{"rows", std::move(rows)}}), node("ok", "test_collector")};
    std::vector<plan::EdgePlan> edges{edge("src", "output", "a", "input"), edge("a", "output", "ok", "input")};
    if (with_reject) {
      nodes.push_back(node("rej", "test_collector"));
      edges.push_back(edge("a", "reject", "rej", "input"));
    }
    return run_session(lane("L", std::move(nodes), std::move(edges)));
  }
  // Keyed by user name, so the rows of one run need distinct names, or a later row hides the
  // reason of an earlier one.
  std::map<std::string, std::string> reasons() {
    std::map<std::string, std::string> found;
    for (const plan::Row& r : sink().rows_of("rej")) found[text_field(r, "username")] = text_field(r, "auth_error");
    return found;
  }
};

// One run takes eight rows, of which one is accepted and seven are refused. A refused row does not
// fail the session.
TEST_F(LdapAuthNode, RowsGoToOutputOrRejectWithTheirReason) {
  // The two wildcard names carry a real user's password. If "user0*" reached the filter unescaped,
  // it would match several users and be reported as ambiguous instead of "user not found".
  Json rows = Json::array({
      {{"username", "user01"}, {"password", "pw-user01"}, {"k", 1}},
      {{"username", "user02"}, {"password", "wrong"}},
      {{"username", "nobody"}, {"password", "x"}},
      {{"username", "*"}, {"password", "pw-user01"}},         // escaped: matches no uid
      {{"username", "user0*"}, {"password", "pw-user01"}},
      {{"username", "dup"}, {"password", "pw-dup"}},          // under two branches
      {{"username", ""}, {"password", "x"}},
      {{"username", "user03"}},                               // no password field at all
  });
  auto run = run_auth(props({{"returnAttributes", "mail, description ,title"}}), rows);
  ASSERT_TRUE(run) << run.error();
  auto ok = sink().rows_of("ok");
  ASSERT_EQ(ok.size(), 1u);
  // The input fields come first, then "authenticated", then the requested attributes in the order
  // listed, with the spaces around their names removed.
  EXPECT_EQ(ok[0].names(), (std::vector<std::string>{"username", "password", "k", "authenticated", "mail", "description", "title"}));
  // The password is blanked in the outgoing row, but its column stays in place.
  EXPECT_TRUE(ok[0].values[1].is_null());
  EXPECT_EQ(text_field(ok[0], "authenticated"), "true");
  // Attributes are arrays even with a single value, and one the entry lacks, such as title, is an
  // empty array rather than null.
  EXPECT_EQ(text_field(ok[0], "mail"), R"(["user01@velmora.test"])");
  EXPECT_EQ(text_field(ok[0], "description"), R"(["a","b","c"])");
  EXPECT_EQ(text_field(ok[0], "title"), "[]");
  EXPECT_EQ(reasons(), (std::map<std::string, std::string>{
                           {"user02", "invalid password"},
                           {"nobody", "user not found"},
                           {"*", "user not found"},
                           {"user0*", "user not found"},
                           {"dup", "multiple entries match (ambiguous)"},
                           {"", "missing credentials (empty username or password)"},
                           {"user03", "missing credentials (empty username or password)"},
                       }));
  for (const plan::Row& r : sink().rows_of("rej")) {
    EXPECT_EQ(text_field(r, "authenticated"), "false");
    EXPECT_TRUE(r.values[1].is_null()) << describe_row(r);  // the password field, added when missing
  }
  // Every row is accounted for: 8 in, 1 out and 7 rejected.
  EXPECT_EQ(run->at("a").rows_in, 8u);
  EXPECT_EQ(run->at("a").rows_out, 1u);
  EXPECT_EQ(run->at("a").rows_rejected, 7u);
  std::vector<std::string> messages;
  for (auto& e : node_events<monitor::NodeLog>("a")) messages.push_back(e.level + " " + e.message);
  EXPECT_THAT(messages, ::testing::Contains("ok Auth OK: user01"));
  EXPECT_THAT(messages, ::testing::Contains("warn Auth FAILED: user02 — invalid password"));
  // The real passwords in the rows start with "pw-", so this one check shows that none of them
  // reaches the node's log.
  for (const std::string& m : messages) EXPECT_THAT(m, ::testing::Not(::testing::HasSubstr("pw-")));
}

// Each run uses the same two users with good passwords, so only the group rule or the filter can
// refuse them.
TEST_F(LdapAuthNode, GroupRuleAndUserFilter) {
  const std::string staff = "CN=Staff,ou=groups," + servers_.base_dn;  // letter case does not matter
  Json rows = Json::array({
      {{"username", "user01"}, {"password", "pw-user01"}},
      {{"username", "user03"}, {"password", "pw-user03"}},
  });
  // With the reject port unconnected, the refused user03 is dropped from the lane but still
  // counted as rejected.
  auto run = run_auth(props({{"requireGroup", staff}}), rows, false);  // no reject port
  ASSERT_TRUE(run) << run.error();
  auto ok = sink().rows_of("ok");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(text_field(ok[0], "username"), "user01");
  EXPECT_EQ(ok[0].names(), (std::vector<std::string>{"username", "password", "authenticated"}));
  EXPECT_EQ(run->at("a").rows_rejected, 1u);

  sink().clear();
  // The same group with a space after the comma no longer matches: the group DN is compared
  // without regard to letter case, but spaces count.
  ASSERT_TRUE(run_auth(props({{"requireGroup", "cn=staff, ou=groups," + servers_.base_dn}}), rows));
  EXPECT_EQ(sink().rows_of("ok").size(), 0u);
  EXPECT_EQ(reasons().at("user01"), "does not belong to the required group");

  sink().clear();
  // The filter narrows the user lookup, so user01 is reported as not found although the password
  // is right, and only user03 passes.
  ASSERT_TRUE(run_auth(props({{"userFilter", "(sn=U03)"}}), rows));
  EXPECT_EQ(reasons().at("user01"), "user not found");
  EXPECT_EQ(sink().rows_of("ok").size(), 1u);

  sink().clear();
  // Without its parentheses the filter is invalid. This shows up when a row is looked up, so the
  // row is rejected and the session still succeeds.
  ASSERT_TRUE(run_auth(props({{"userFilter", "sn=U03"}}), rows));
  EXPECT_THAT(reasons().at("user03"), ::testing::StartsWith("search failed: "));
}

// These problems fail the whole session, unlike a bad user or filter, which only rejects rows.
TEST_F(LdapAuthNode, StartUpFailures) {
  Json rows = Json::array({{{"username", "user01"}, {"password", "pw-user01"}}});
  struct Case {
    Json props;
    std::string message;
  };
  // The empty password must be refused by the node itself, because an LDAP simple bind with a name
  // but no password can be accepted by a server as an anonymous one.
  const Case cases[] = {
      {props({{"host", ""}}), "ldap_auth a: host not configured (connect an LDAP resource)"},
      {props({{"password", ""}}), "ldap_auth a: LDAP: service account password empty (masked anonymous bind not allowed)"},
      {props({{"host", servers_.host}}), ""},  // the certificate does not name the address
  };
  for (const Case& c : cases) {
    auto run = run_auth(c.props, rows);
    ASSERT_FALSE(run);
    // An empty message marks the case where only the start of the error is compared, up to the
    // dash; the detail after it is left open.
    if (!c.message.empty()) {
      EXPECT_EQ(run.error(), "Node a failed: " + c.message);
    } else {
      EXPECT_THAT(run.error(), ::testing::StartsWith(fmt::format(
                                   "Node a failed: ldap_auth a: LDAP: connection to ldaps://{}:{} failed — ",
                                   servers_.host, servers_.ldaps_port)));
    }
  }
}

}  // namespace
}  // namespace velmora::engine::test
