// The log node's settings: defaults, the forms each prop accepts, values it cannot use, and
// which props count as read.
#include "nodes/log/log_settings.h"

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velmora::nodes::log {
namespace {

using json::Json;

// Flattens the settings into one line, so that a single EXPECT_EQ compares them and a mismatch
// prints both sides as readable text. The mode appears as its number. Only what the format names
// is compared: a setting missing from it would pass unchecked in every case below.
std::string describe(const LogSettings& s) {
  return fmt::format("name={} prefix={} enabled={} level={} template={} mode={} n={} pct={} row_num={} max={} target={}",
                     s.display_name, s.prefix, s.enabled, s.level, s.message_template,
                     static_cast<int>(s.sample_mode), s.sample_n, s.sample_pct, s.show_row_num, s.max_chars, s.target);
}

// Each case lists only how its settings differ from the defaults. The same spec then gives the
// unused-props line, so one row of the table pins both the value read and whether its prop counts
// as read.
TEST(LogSettings, ReadFromPropsConfigAndLabel) {
  struct Case {
    const char* name;
    Json props;
    Json config;
    const char* label;
    std::function<void(LogSettings&)> expected;  // changes to the defaults named after "probe"
    std::string unused;                          // the end of the unused-props line
  };
  using M = LogSampleMode;
  // A value that cannot be used still counts as read: "maybe" for logEnabled keeps the default,
  // yet the line says all used. Zero depends on the prop: sampleN 0 under every_n becomes 1, while
  // maxChars 0 stays 0 and means no limit. Unknown props are listed by name, so zeta and alpha
  // come out as "alpha, zeta".
  const Case cases[] = {
      {"defaults", Json::object(), Json::object(), "probe", [](LogSettings&) {}, "0 props received, all used"},
      {"no label, no display name", Json::object(), nullptr, "",
       [](LogSettings& s) { s.display_name = "Log"; s.prefix = "[Log]"; }, "0 props received, all used"},
      {"display name from the config, untrimmed", Json::object(), {{"displayName", " Shown "}}, "probe",
       [](LogSettings& s) { s.display_name = " Shown "; s.prefix = "[ Shown ]"; }, "0 props received, all used"},
      {"an empty or non-text display name gives the label", Json::object(), {{"displayName", ""}}, "probe",
       [](LogSettings&) {}, "0 props received, all used"},
      {"display name 7", Json::object(), {{"displayName", 7}}, "probe", [](LogSettings&) {}, "0 props received, all used"},
      {"a displayName prop is no setting", {{"displayName", "X"}}, Json::object(), "probe", [](LogSettings&) {},
       "1 props received, unused: displayName"},
      {"texts trimmed", {{"logPrefix", " >> "}, {"logLevel", " warn "}, {"logTemplate", " {a} "}, {"logTarget", "both"}},
       Json::object(), "probe",
       [](LogSettings& s) { s.prefix = ">>"; s.level = "warn"; s.message_template = "{a}"; s.target = "both"; },
       "4 props received, all used"},
      {"a blank prefix gives the default", {{"logPrefix", "   "}}, Json::object(), "probe", [](LogSettings&) {},
       "1 props received, all used"},
      {"enabled off as text", {{"logEnabled", "No"}, {"showRowNum", 0}}, Json::object(), "probe",
       [](LogSettings& s) { s.enabled = false; s.show_row_num = false; }, "2 props received, all used"},
      {"an unknown boolean keeps the default", {{"logEnabled", "maybe"}, {"showRowNum", 2.5}}, Json::object(), "probe",
       [](LogSettings&) {}, "2 props received, all used"},
      {"first_n", {{"sampleMode", "first_n"}, {"sampleN", "3"}}, Json::object(), "probe",
       [](LogSettings& s) { s.sample_mode = M::first_n; s.sample_n = 3; }, "2 props received, all used"},
      {"every_n with 0 is every row", {{"sampleMode", " every_n "}, {"sampleN", 0}}, Json::object(), "probe",
       [](LogSettings& s) { s.sample_mode = M::every_n; s.sample_n = 1; }, "2 props received, all used"},
      {"random", {{"sampleMode", "random"}, {"samplePct", "+100"}}, Json::object(), "probe",
       [](LogSettings& s) { s.sample_mode = M::random; s.sample_pct = 100; }, "2 props received, all used"},
      {"a mode in another case logs every row", {{"sampleMode", "Every_N"}}, Json::object(), "probe",
       [](LogSettings&) {}, "1 props received, all used"},
      {"numbers that are no unsigned integers", {{"sampleN", -2}, {"samplePct", 2.5}, {"maxChars", "x"}},
       Json::object(), "probe", [](LogSettings&) {}, "3 props received, all used"},
      {"maxChars 0: no limit", {{"maxChars", 0}}, Json::object(), "probe", [](LogSettings& s) { s.max_chars = 0; },
       "1 props received, all used"},
      {"props it does not know", {{"zeta", 1}, {"alpha", 2}, {"logLevel", "debug"}}, Json::object(), "probe",
       [](LogSettings& s) { s.level = "debug"; }, "3 props received, unused: alpha, zeta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The config may also be null, as in the case without a label, and the spec must still be
    // read.
    auto spec = plan::read_node_spec(Json{{"props", c.props}, {"config", c.config}});
    ASSERT_TRUE(spec.ok());
    // Begins with the struct's own defaults and sets the name and prefix that the label "probe"
    // gives. The case's function runs last, so it can replace these two as well, as the empty
    // label does with "Log" and "[Log]".
    LogSettings expected;
    expected.display_name = "probe";
    expected.prefix = "[probe]";
    c.expected(expected);
    // The settings are read before the unused line is asked for, since that line reports what this
    // reading left untouched.
    EXPECT_EQ(describe(read_log_settings(*spec, c.label)), describe(expected));
    EXPECT_EQ(plan::unused_props_line(*spec, "log", "n"), "[spec][log] n: " + c.unused);
  }
}

}  // namespace
}  // namespace velmora::nodes::log
