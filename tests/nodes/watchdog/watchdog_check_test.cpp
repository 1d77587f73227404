// The watchdog's reading of its settings and of one answer, without a server: credentials,
// the header match, the result fields and the edge transitions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nodes/row_text.h"
#include "nodes/watchdog/watchdog_check.h"
#include "support/node_props.h"

namespace velmora::nodes::watchdog {
namespace {

using json::Json;
using velmora::engine::test::row_text;

// The first half pins the values used when no prop is given. The second half feeds odd input, and
// each number has to end up as a usable unsigned value.
TEST(WatchdogCheck, SettingsDefaultsAndTheIntervalFloor) {
  WatchdogSettings d = read_watchdog_settings(velmora::test::spec_of(Json::object()));
  EXPECT_EQ(d.watch_mode, "gate");
  EXPECT_EQ(d.probe.method, "HEAD");
  EXPECT_EQ(d.probe.header_name, "X-Data-Ready");
  EXPECT_EQ(d.probe.header_value, "true");
  EXPECT_EQ(d.interval_sec, 30u);
  EXPECT_EQ(d.probe.timeout_sec, 10u);
  EXPECT_EQ(d.on_timeout, "error");
  EXPECT_EQ(d.edge_trigger, "both");
  // The interval of 0 is raised to 1, while the timeout has no such floor and stays 0. Numbers may
  // come as text, so "0" reads as 0 and "+3" as 3. A negative limit becomes 0 instead of wrapping
  // round to a huge unsigned number.
  WatchdogSettings s = read_watchdog_settings(velmora::test::spec_of(
      {{"intervalSec", 0}, {"timeoutSec", "0"}, {"maxAttempts", "+3"}, {"globalTtlMin", -1}, {"method", " get "}}));
  EXPECT_EQ(s.interval_sec, 1u);
  EXPECT_EQ(s.probe.timeout_sec, 0u);
  EXPECT_EQ(s.max_attempts, 3u);
  EXPECT_EQ(s.global_ttl_min, 0u);
  // The text " get " counts as GET in spite of its spaces and lower case.
  EXPECT_TRUE(probe_sends_get(s.probe));
  s.probe.method = "POST";
  EXPECT_FALSE(probe_sends_get(s.probe));
}

TEST(WatchdogCheck, CredentialsByAuthType) {
  using Header = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    const char *type, *value;
    Header header;
  };
  // The type must match exactly, so "Bearer" gives no header. For basic the colon is required, but
  // the whole text is encoded, colon included. For api_key the part before the first colon becomes
  // the header's name and the rest its value, so "X-Key:v:w" gives "v:w".
  const Case cases[] = {
      {"bearer", "abc", Header({"Authorization", "Bearer abc"})},
      {"basic", "user:pa ss", Header({"Authorization", "Basic dXNlcjpwYSBzcw=="})},
      // Split at the first ':' only: a password may hold one.
      {"basic", "a:b:c", Header({"Authorization", "Basic YTpiOmM="})},
      {"basic", "nocolon", std::nullopt},
      {"api_key", "X-Key:v", Header({"X-Key", "v"})},
      {"api_key", "X-Key:v:w", Header({"X-Key", "v:w"})},
      {"Bearer", "abc", std::nullopt},
      {"none", "abc", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.value);
    EXPECT_EQ(watchdog_credentials(c.type, c.value), c.header);
  }
}

TEST(WatchdogCheck, HeaderMatchByMode) {
  struct Case {
    const char *mode, *expected;
    std::optional<std::string> found;
    bool matched;
  };
  // The exact mode ignores case but not a trailing space, and an unknown mode behaves like it. The
  // contains mode ignores case too, and an empty expected text is contained in any value. The
  // present mode disregards the expected text: an empty header value still matches, but an absent
  // header does not.
  const Case cases[] = {
      {"exact", "true", "TRUE", true},
      {"exact", "true", "true ", false},
      {"exact", "true", std::nullopt, false},
      {"whatever", "Ready", "ready", true},
      {"contains", "READY", "data-ready-now", true},
      {"contains", "", "x", true},
      {"contains", "gone", "ready", false},
      {"present", "x", "", true},
      {"present", "x", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.expected);
    WatchdogProbe probe;
    probe.match_mode = c.mode;
    probe.header_value = c.expected;
    EXPECT_EQ(watchdog_matches(probe, c.found), c.matched);
  }
  // Tab and printable ASCII pass unchanged. A byte outside ASCII or the delete character makes the
  // whole value unreadable, not just that one character.
  EXPECT_EQ(readable_header_value("a\tb ~"), "a\tb ~");
  EXPECT_EQ(readable_header_value("caf\xc3\xa9"), std::nullopt);
  EXPECT_EQ(readable_header_value("a\x7f"), std::nullopt);
}

TEST(WatchdogCheck, ResultFieldsAndRowsFromPairs) {
  WatchdogCheck check{.status = 200, .value_found = std::nullopt, .elapsed_ms = 12, .matched = false};
  // The attempt count, the address and the header name are not part of the check, so they are
  // handed in beside it.
  FieldPairs pairs = build_watchdog_result_fields(check, 4, "http://h/x", "X-Ready");
  plan::Row row = build_row_from_pairs(pairs);
  // The order is compared as well as the names, and the lookup by index below relies on it.
  EXPECT_EQ(row.names(), (std::vector<std::string>{"watchdog_matched", "watchdog_attempts", "watchdog_url",
                                                   "watchdog_header", "watchdog_value_found", "watchdog_elapsed_ms",
                                                   "matched_at"}));
  EXPECT_THAT(row_text(row), ::testing::StartsWith(
                                 "watchdog_matched=false,watchdog_attempts=4,watchdog_url=http://h/x,"
                                 "watchdog_header=X-Ready,watchdog_value_found=null,watchdog_elapsed_ms=12,matched_at="));
  // Index 6 is matched_at, which is filled even though this check did not match. The time differs
  // from run to run, so only its shape is tested: a UTC offset and either no fraction or one of 3,
  // 6 or 9 digits.
  EXPECT_THAT(plan::value_to_text(row.values[6]),
              ::testing::MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{3}|\.[0-9]{6}|\.[0-9]{9})?\+00:00)"));

  // A repeated name keeps the later value; an input row's field is replaced where it stands.
  EXPECT_EQ(row_text(build_row_from_pairs({{"a", plan::Value::integer(1)}, {"a", plan::Value::integer(2)}})), "a=2");
  plan::Row input = build_row_from_pairs({{"watchdog_url", plan::Value::string("old")}, {"k", plan::Value::integer(1)}});
  // A name the row does not have yet, such as z, goes to the end, so k keeps its place between the
  // two.
  set_pairs_on_row(input, {{"watchdog_url", plan::Value::string("new")}, {"z", plan::Value::boolean(true)}});
  EXPECT_EQ(row_text(input), "watchdog_url=new,k=1,z=true");
}

TEST(WatchdogCheck, EdgeTransitionsAndTriggers) {
  // false, false, true, true, false: one initial state, then a rising and a falling edge.
  std::optional<bool> previous;
  std::vector<std::string> edges;
  for (bool current : {false, false, true, true, false}) {
    // With no previous state there is no edge, whatever the first reading is. After that only a
    // change counts: false to true is rising and true to false is falling, so five readings give
    // two edges.
    if (auto d = edge_transition(previous, current)) edges.emplace_back(edge_direction_text(*d));
    previous = current;
  }
  EXPECT_EQ(edges, (std::vector<std::string>{"rising", "falling"}));
  // The trigger text is matched exactly. "both" lets either direction through, "rising" only its
  // own, and an unknown text such as "Both" lets the rising edge go unreported.
  EXPECT_TRUE(edge_emits("both", EdgeDirection::falling));
  EXPECT_TRUE(edge_emits("rising", EdgeDirection::rising));
  EXPECT_FALSE(edge_emits("rising", EdgeDirection::falling));
  EXPECT_FALSE(edge_emits("Both", EdgeDirection::rising));
}

}  // namespace
}  // namespace velmora::nodes::watchdog
