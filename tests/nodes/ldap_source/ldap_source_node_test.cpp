// The ldap_source node in lane sessions against the real slapd: a paged search over several
// pages, the attribute list and the shapes of multi-valued and binary attributes, and the
// failures before and after the search starts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "nodes/ldap_node_fixture.h"

namespace velmora::engine::test {
namespace {

using json::Json;
using ::testing::StartsWith;

// The node "s" is a source that can also take an input. run_source() connects "src" only when rows
// are given, and logs() and out() read what the node reported and what reached the collector "c".
class LdapSourceNode : public LdapNodeTest {
 protected:
  // Connects to the plain port and upgrades with StartTLS, where the ldap_auth tests use ldaps.
  // Members of extra win over the defaults.
  json::Json props(json::Json extra) const { return service_props(servers_.port, "starttls", std::move(extra)); }
  Result<SessionNodeStats> run_source(Json props, Json rows = nullptr) {
    std::vector<plan::NodePlan> nodes{node("s", "ldap_source", Json::object(), Json{{"props", std::move(props)}}),
                                      node("c", "test_collector")};
    std::vector<plan::EdgePlan> edges{edge("s", "output", "c", "input")};
    // Null means no input edge at all, which differs from an empty array: that would still connect
    // a source with no rows.
    if (!rows.is_null()) {
      nodes.push_back(node("src", "test_rows", {{"rows", std::move(rows)}}));
      edges.push_back(edge("src", "output", "s", "input"));
    }
    return run_session(lane("L", std::move(nodes), std::move(edges)));
  }
  std::vector<std::string> logs(const std::string& level) {
    std::vector<std::string> found;
    for (auto& e : node_events<monitor::NodeLog>("s"))
      if (e.level == level) found.push_back(e.message);
    return found;
  }
  std::vector<plan::Row> out() { return sink().rows_of("c"); }
};

// Thirty entries at seven a page take five pages, four full ones and a last page of two, so the
// paging has to carry on to a short page.
TEST_F(LdapSourceNode, PagedSearchStreamsEveryEntryWithTheListedAttributes) {
  // 30 users in pages of 7; the parameter row only delays the start.
  auto run = run_source(props({{"filter", "(uid=user*)"}, {"pageSize", "7"}, {"attributes", " cn , mail,, sn "},
                               {"scope", "one"}, {"baseDN", "ou=people," + servers_.base_dn}}),
                        Json::array({{{"x", 1}}}));
  ASSERT_TRUE(run) << run.error();
  auto rows = out();
  ASSERT_EQ(rows.size(), 30u);
  // The attribute list is split at commas, trimmed and rid of its empty item. The entry's dn comes
  // first without being listed.
  EXPECT_EQ(rows[0].names(), (std::vector<std::string>{"dn", "cn", "mail", "sn"}));
  std::set<std::string> dns;
  for (const plan::Row& r : rows) dns.insert(text_field(r, "dn"));
  // Counting distinct names catches a page delivered twice in place of another, which the row
  // count alone would miss.
  EXPECT_EQ(dns.size(), 30u);
  EXPECT_TRUE(dns.count("uid=user17,ou=people," + servers_.base_dn));
  EXPECT_EQ(run->at("s").rows_out, 30u);
  // Comparing the whole list also shows that the search is announced once, not once per page.
  EXPECT_EQ(logs("info"), (std::vector<std::string>{fmt::format("LDAP: search base=ou=people,{} scope=one filter=(uid=user*)",
                                                                servers_.base_dn)}));
  ASSERT_EQ(logs("ok").size(), 1u);
  EXPECT_THAT(logs("ok")[0], StartsWith("LDAP: 30 entries in "));

  // A page of one entry when pageSize is below 1; the whole subtree for a scope in other case.
  sink().clear();
  // The base is now the root above ou=people, so a one-level search would not reach the users.
  // Getting nine rows, user01 to user09, shows that "ONE" was not taken as "one".
  ASSERT_TRUE(run_source(props({{"filter", "(uid=user0*)"}, {"pageSize", "-3"}, {"scope", "ONE"}})));
  EXPECT_EQ(out().size(), 9u);
}

// The same entry is read under each multiValue setting. An unknown setting such as "other" behaves
// like "array".
TEST_F(LdapSourceNode, MultiValuedAndBinaryAttributesByMultiValue) {
  struct Case {
    const char* multi;
    std::string description;
    std::string photo;
    bool photo_null;
  };
  // The binary photo has no text values to show, so each setting gives its own form of nothing: an
  // empty array, null for "first" and an empty string for "join".
  const Case cases[] = {
      {"array", R"(["a","b","c"])", "[]", false},
      {"other", R"(["a","b","c"])", "[]", false},
      {"first", "a", "", true},
      {"join", "a;b;c", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.multi);
    sink().clear();
    ASSERT_TRUE(run_source(props({{"filter", "(uid=user01)"}, {"attributes", "description,jpegPhoto,dn"}, {"multiValue", c.multi}})));
    auto rows = out();
    ASSERT_EQ(rows.size(), 1u);
    // A listed dn replaces the entry's DN field: the entry has no such attribute.
    EXPECT_EQ(rows[0].names(), (std::vector<std::string>{"dn", "description", "jpegPhoto"}));
    EXPECT_EQ(text_field(rows[0], "description"), c.description);
    EXPECT_EQ(text_field(rows[0], "jpegPhoto"), c.photo);
    // The text alone cannot tell "first" from "join", since both read as "", so the null is
    // checked separately.
    EXPECT_EQ(rows[0].values[2].is_null(), c.photo_null);
  }
  // Without a list: the text attributes the server returned, never the binary one.
  sink().clear();
  ASSERT_TRUE(run_source(props({{"filter", "(uid=user01)"}})));
  auto names = out().at(0).names();
  EXPECT_THAT(names, ::testing::Contains("description"));
  EXPECT_THAT(names, ::testing::Contains("uid"));
  // Unlisted, the binary attribute gets no column, while listing it by name keeps the column
  // without its content.
  EXPECT_THAT(names, ::testing::Not(::testing::Contains("jpegPhoto")));
}

// Each case fails at a different stage: settings, bind, filter or search.
TEST_F(LdapSourceNode, FailuresNameTheNode) {
  struct Case {
    Json props;
    std::string message;
  };
  // The first case leaves both host and base DN empty and expects the host message, which fixes
  // the order of the checks. For the unknown base, the server's matched DN names the nearest entry
  // that does exist.
  const Case cases[] = {
      {props({{"host", ""}, {"baseDN", ""}}), "ldap_source s: host not configured (connect an LDAP resource)"},
      {props({{"baseDN", ""}}), "ldap_source s: base DN not configured"},
      {props({{"password", "wrong"}}), "ldap_source s: LDAP: bind refused by the server — Invalid credentials (49)"},
      {props({{"filter", "uid=user01)"}}), "ldap_source s: search failed — Bad search filter"},
      {props({{"baseDN", "ou=nowhere," + servers_.base_dn}}),
       "ldap_source s: risultato search — No such object (32) (matched DN: " + servers_.base_dn + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto run = run_source(c.props);
    ASSERT_FALSE(run);
    // The session error carries the prefix "Node s failed: ", while the node's own event holds the
    // bare message.
    EXPECT_EQ(run.error(), "Node s failed: " + c.message);
    auto failed = node_events<monitor::NodeFailed>("s");
    ASSERT_FALSE(failed.empty());
    // Events are not cleared between the cases, so the last one is the one that belongs to this
    // run.
    EXPECT_EQ(failed.back().error, c.message);
  }
  // Two parameter rows: refused before any connection.
  auto two = run_source(props({{"host", "unreachable.invalid"}}), Json::array({{{"x", 1}}, {{"x", 2}}}));
  ASSERT_FALSE(two);
  // The host name cannot be resolved, so an attempt to connect first would have given a different
  // error.
  EXPECT_THAT(two.error(), ::testing::HasSubstr("2 rows arrived on the input"));
}

TEST_F(LdapSourceNode, NoMatchCompletesWithNoRows) {
  auto run = run_source(props({{"filter", "(uid=nobody)"}}));
  ASSERT_TRUE(run);
  // A search without a match is a success, and the closing log line is still written, with a count
  // of 0.
  EXPECT_EQ(run->at("s").rows_out, 0u);
  EXPECT_THAT(logs("ok").at(0), StartsWith("LDAP: 0 entries in "));
}

// The main thread blocks inside run_source() while a second thread cancels the run, so a search
// that ignored the cancellation would hang the test.
TEST_F(LdapSourceNode, TerminationEndsASearchTheDirectoryNeverAnswers) {
  // A listener that takes the connection and never answers: the search waits until the run
  // is terminated.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at 0, so the system picks a free one, and getsockname() below reads it back
  // for the node's settings.
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nothing calls accept(): the kernel completes connections into the backlog, so the node
  // connects and then waits for a reply that never comes.
  ASSERT_EQ(::listen(silent, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // The delay gives the node time to connect and start waiting before the token is cancelled.
  std::thread terminate([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    token_.cancel();
  });
  // Built without props(), so there is no TLS, which would need a handshake the listener cannot
  // answer, and no service account.
  auto run = run_source({{"host", "127.0.0.1"}, {"port", ntohs(address.sin_port)}, {"tlsMode", "none"},
                         {"baseDN", servers_.base_dn}});
  // Joined before any ASSERT can return, because destroying a thread that is still joinable ends
  // the whole process.
  terminate.join();
  ::close(silent);
  // Termination is not a failure: the session succeeds with no rows and no NodeFailed event.
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->at("s").rows_out, 0u);
  EXPECT_TRUE(node_events<monitor::NodeFailed>("s").empty());
}

}  // namespace
}  // namespace velmora::engine::test
