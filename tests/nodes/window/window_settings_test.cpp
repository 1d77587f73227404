// The window node's settings: the config's list of window functions in object and array
// forms with every refusal, and the props with their defaults.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "nodes/window/window_settings.h"
#include "support/node_props.h"

namespace velmora::nodes::window {
namespace {

using json::Json;

// Each test hands JSON settings to a reader and compares the typed result or the error text.
// config_of wraps a config in a node envelope with empty props, runs plan::read_node_spec on it
// and gives the spec to read_window_config. A JSON object keeps one value per key, so keys that
// came twice travel beside the config as a list of paths, added only when there are some. The
// props test goes through test::spec_of and read_window_props instead.
Result<WindowConfig> config_of(Json config, Json repeated = Json::array()) {
  Json envelope = {{"props", Json::object()}, {"config", std::move(config)}};
  if (!repeated.empty()) envelope[std::string(plan::kRepeatedMembersKey)] = std::move(repeated);
  auto spec = plan::read_node_spec(envelope);
  EXPECT_TRUE(spec.ok());
  return read_window_config(*spec);
}

TEST(WindowSettings, ConfigForms) {
  // The nulls under n and expr must read like absent keys, while the 0 under null_default is a
  // real value that has to survive. The unknown key other must be ignored, not refused.
  const Json lag = {{"fn", "lag"}, {"field", "v"}, {"output_field", "prev"}, {"offset", -2}, {"n", nullptr},
                    {"expr", nullptr}, {"null_default", 0}, {"other", true}};
  {
    auto c = config_of({{"windows", {lag}}, {"ignored", 1}});
    ASSERT_TRUE(c.ok()) << c.error();
    ASSERT_EQ(c->windows.size(), 1u);
    const WindowDef& d = c->windows[0];
    EXPECT_EQ(d.fn, "lag");
    EXPECT_EQ(d.field, "v");
    EXPECT_EQ(d.output_field, "prev");
    EXPECT_EQ(d.offset, -2);
    EXPECT_EQ(d.n, std::nullopt);
    EXPECT_FALSE(d.expr.has_value());
    EXPECT_EQ(d.null_default, Json(0));
  }
  {
    // Positional entries of 3 to 7 elements; the config array holds the list first.
    const Json streak_expr = {{"kind", "Literal"}, {"value", true}};
    // Read by position, an entry is fn, field, output_field, offset, n, expr, null_default. The
    // first entry stops after three, so the last four keep their defaults.
    auto c = config_of(Json::array({Json::array({Json::array({"row_number", "", "rn"}),
                                                 Json::array({"streak", "v", "s", 1, -9223372036854775807LL - 1,
                                                              streak_expr, nullptr})})}));
    ASSERT_TRUE(c.ok()) << c.error();
    ASSERT_EQ(c->windows.size(), 2u);
    EXPECT_EQ(c->windows[0].output_field, "rn");
    EXPECT_EQ(c->windows[1].offset, 1);
    // The lowest i64 has to arrive intact. The input spells it as a subtraction because
    // 9223372036854775808 does not fit a signed 64-bit literal before the minus applies.
    EXPECT_EQ(c->windows[1].n, std::numeric_limits<std::int64_t>::min());
    EXPECT_TRUE(c->windows[1].expr.has_value());
    // A null in the last position means no default at all, unlike the 0 in the first block.
    EXPECT_FALSE(c->windows[1].null_default.has_value());
  }
  // No windows is a valid config in four spellings: no key, an empty array, an array holding an
  // empty list, and an empty list under the key. A null under the key is refused, as
  // ConfigRefusals shows.
  for (const Json& empty : {Json::object(), Json::array(), Json::array({Json::array()}), Json{{"windows", Json::array()}}}) {
    auto c = config_of(empty);
    ASSERT_TRUE(c.ok()) << empty.dump();
    EXPECT_TRUE(c->windows.empty());
  }
  auto big = config_of({{"windows", {{{"fn", "ntile"}, {"output_field", "b"}, {"n", 9223372036854775807LL}}}}});
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->windows[0].n, std::numeric_limits<std::int64_t>::max());
}

TEST(WindowSettings, ConfigRefusals) {
  struct Case {
    const char* name;
    Json config;
    Json repeated;
    std::string message;
  };
  const Json ok_def = {{"fn", "lag"}, {"output_field", "p"}};
  // Changes one key in a fresh copy of a valid entry, so the expected message can come from that
  // key alone and no case affects another.
  auto with = [&](const char* key, Json value) {
    Json d = ok_def;
    d[key] = std::move(value);
    return Json{{"windows", {d}}};
  };
  // Numbers are judged by their JSON type first: 2.0 is refused for n although it is whole.
  // 9223372036854775808 is an integer but one above the i64 range, so it gets "invalid value"
  // instead of "invalid type". Repeated keys are given as JSON pointers with positions counted
  // from 0; in the array form a 0 takes the place of windows, as in /config/0/0/fn.
  const Case cases[] = {
      {"null config", nullptr, Json::array(), "invalid type: null, expected struct WindowConfig"},
      {"text config", "windows", Json::array(), "invalid type: string \"windows\", expected struct WindowConfig"},
      {"number config", 3, Json::array(), "invalid type: integer `3`, expected struct WindowConfig"},
      {"second config element", Json::array({Json::array(), 1}), Json::array(),
       "invalid length 2, expected fewer elements in array"},
      {"windows not a list", {{"windows", {{"fn", "lag"}}}}, Json::array(), "invalid type: map, expected a sequence"},
      {"windows null", {{"windows", nullptr}}, Json::array(), "invalid type: null, expected a sequence"},
      {"entry of another type", {{"windows", {"lag"}}}, Json::array(),
       "invalid type: string \"lag\", expected struct WindowDef"},
      {"missing fn", {{"windows", {{{"output_field", "p"}}}}}, Json::array(), "missing field `fn`"},
      {"missing output_field", {{"windows", {{{"fn", "lag"}}}}}, Json::array(), "missing field `output_field`"},
      {"fn not a text", with("fn", 1), Json::array(), "invalid type: integer `1`, expected a string"},
      {"field not a text", with("field", nullptr), Json::array(), "invalid type: null, expected a string"},
      {"fractional offset", with("offset", 1.5), Json::array(), "invalid type: floating point `1.5`, expected i64"},
      {"integral float n", with("n", 2.0), Json::array(), "invalid type: floating point `2.0`, expected i64"},
      {"n above i64", with("n", 9223372036854775808ULL), Json::array(),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"offset as text", with("offset", "1"), Json::array(), "invalid type: string \"1\", expected i64"},
      {"short entry", {{"windows", Json::array({Json::array({"lag", "v"})})}}, Json::array(),
       "invalid length 2, expected struct WindowDef with 7 elements"},
      {"eighth element", {{"windows", {Json::array({"lag", "v", "p", 1, 1, nullptr, nullptr, 0})}}}, Json::array(),
       "invalid length 8, expected fewer elements in array"},
      {"repeated windows", {{"windows", Json::array()}}, Json::array({"/config/windows"}), "duplicate field `windows`"},
      {"repeated entry key", {{"windows", {ok_def}}}, Json::array({"/config/windows/0/output_field"}),
       "duplicate field `output_field`"},
      {"repeated key in the array form", Json::array({Json::array({ok_def})}), Json::array({"/config/0/0/fn"}),
       "duplicate field `fn`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = config_of(c.config, c.repeated);
    // error() is read only once the failure is certain. The assert leaves the whole test, so a
    // wrongly accepted config also stops the cases after it.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.message);
  }
  // The condition is read by the expression reader, whose message comes through.
  auto bad_expr = config_of(with("expr", {{"kind", "Nope"}}));
  ASSERT_FALSE(bad_expr.ok());
  // Only the unknown kind is searched for, so the rest of the expression reader's wording may
  // change freely.
  EXPECT_NE(bad_expr.error().find("Nope"), std::string::npos) << bad_expr.error();
}

// read_window_props returns plain props and not a Result, so unusable input falls back to a
// default instead of refusing the node.
TEST(WindowSettings, Props) {
  {
    WindowProps p = read_window_props(test::spec_of(Json::object()));
    EXPECT_EQ(p.data_source, "flow");
    EXPECT_EQ(p.materialize_name, "");
    EXPECT_TRUE(p.partition_by.empty());
    EXPECT_TRUE(p.order.empty());
  }
  {
    // Lists are split at commas, trimmed, and blank pieces dropped: " a, ,b ," gives a and b. In
    // the order, true means descending: t has its own suffix, and u takes orderDir, which is read
    // trimmed and in either letter case.
    WindowProps p = read_window_props(test::spec_of({{"dataSource", " materialize "}, {"materializeName", " ds "},
                                                     {"partitionBy", " a, ,b ,"}, {"orderBy", "t desc, u"},
                                                     {"orderDir", " DESC "}}));
    EXPECT_EQ(p.data_source, "materialize");
    EXPECT_EQ(p.materialize_name, "ds");
    EXPECT_EQ(p.partition_by, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(p.order, (std::vector<plan::SortKey>{{"t", true}, {"u", true}}));
  }
  {
    // A list given as a JSON array counts as absent; a suffix beats the direction.
    WindowProps p = read_window_props(
        test::spec_of({{"partitionBy", Json::array({"a"})}, {"orderBy", "t asc"}, {"orderDir", "desc"}}));
    EXPECT_TRUE(p.partition_by.empty());
    EXPECT_EQ(p.order, (std::vector<plan::SortKey>{{"t", false}}));
  }
}

}  // namespace
}  // namespace velmora::nodes::window
