// The aggregate node's settings: the structured config in both forms with the typed reader's
// messages (repeated members included), and the props with their defaults.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "nodes/aggregate/aggregate_settings.h"

namespace velmora::nodes::aggregate {
namespace {

using json::Json;

// Goes through the plan's own reader, so the settings are tested on a spec built the way a plan
// builds it.
plan::NodeSpec spec_of(Json envelope) {
  auto spec = plan::read_node_spec(envelope);
  EXPECT_TRUE(spec.ok());
  return std::move(*spec);
}

// Returns "ok" on success, so a config that is wrongly accepted shows up as a readable mismatch. A
// Json object cannot hold the same key twice; repeated carries the paths of members that occurred
// more than once, and the reader reports those as duplicates.
std::string config_error(Json config, Json repeated = Json::array()) {
  plan::NodeSpec spec = spec_of({{"config", std::move(config)}, {"repeatedMembers", std::move(repeated)}});
  auto r = read_aggregate_settings(spec, "a");
  return r ? std::string("ok") : r.error();
}

TEST(AggregateSettings, ConfigForms) {
  const Json having = {{"kind", "DirectFieldRef"}, {"field", "n"}};
  auto read = [](Json config) {
    auto r = read_agg_config(config);
    EXPECT_TRUE(r.ok()) << r.error();
    // On failure an empty struct is returned, so the checks that follow fail normally and do not
    // touch a missing value.
    return r ? std::move(*r) : AggConfigStruct{};
  };
  // A function may be an object or an array in the order field, fn, alias, filter, separator. In
  // the array form the last two may be left out, and a null filter means none. Unknown members
  // such as "other" and "extra" are ignored, and a missing field reads as empty.
  AggConfigStruct c = read({{"functions", Json::array({{{"fn", "count"}, {"alias", "n"}, {"other", 1}},
                                                       Json::array({"amt", "string_agg", "s", nullptr, "|"}),
                                                       Json::array({"amt", "sum", "t"})})},
                            {"having", having},
                            {"extra", true}});
  // The elements are indexed below, so a wrong count has to end the test.
  ASSERT_EQ(c.functions.size(), 3u);
  EXPECT_EQ(c.functions[0].field, "");
  EXPECT_EQ(c.functions[0].separator, ", ");
  EXPECT_EQ(c.functions[1].separator, "|");
  EXPECT_FALSE(c.functions[1].filter.has_value());
  EXPECT_EQ(c.functions[2].alias, "t");
  EXPECT_TRUE(c.having.has_value());
  EXPECT_TRUE(read(Json::array()).functions.empty());
  // The whole config may be an array as well: first the functions, then having. A null in second
  // place leaves having unset.
  AggConfigStruct a = read(Json::array({Json::array({Json::array({"", "count", "n"})}), nullptr}));
  EXPECT_EQ(a.functions.size(), 1u);
  EXPECT_FALSE(a.having.has_value());
}

TEST(AggregateSettings, ConfigFailures) {
  const std::string prefix = "aggregate a: invalid structured config (functions/having): ";
  struct Case {
    Json config;
    std::string message;
    Json repeated = Json::array();
  };
  // An array function needs three to five elements, so two are too few and six too many, each with
  // its own message. Json::array is spelled out because a braced pair that starts with a string
  // would be read as an object member. In the array form a path names positions: /config/0/0/alias
  // is the functions slot, then its first function.
  const Case cases[] = {
      {nullptr, "invalid type: null, expected struct AggConfigStruct"},
      {"x", "invalid type: string \"x\", expected struct AggConfigStruct"},
      {{{"functions", {{{"alias", "n"}}}}}, "missing field `fn`"},
      {{{"functions", {{{"fn", "count"}}}}}, "missing field `alias`"},
      {{{"functions", Json::array({Json::array({"a", "sum"})})}}, "invalid length 2, expected struct AggFunction with 5 elements"},
      {{{"functions", Json::array({Json::array({"a", "sum", "s", nullptr, ",", 1})})}},
       "invalid length 6, expected fewer elements in array"},
      {{{"functions", {7}}}, "invalid type: integer `7`, expected struct AggFunction"},
      {{{"functions", {{{"fn", 1}, {"alias", "n"}}}}}, "invalid type: integer `1`, expected a string"},
      {{{"functions", {{"fn", "count"}}}}, "invalid type: map, expected a sequence"},
      {Json::array({Json::array(), nullptr, nullptr}), "invalid length 3, expected fewer elements in array"},
      {{{"functions", {{{"fn", "count"}, {"alias", "n"}}}}}, "duplicate field `alias`",
       Json::array({"/config/functions/0/alias"})},
      {{{"functions", Json::array()}}, "duplicate field `functions`", Json::array({"/config/functions"})},
      // The array form's functions stand at their position in the envelope.
      {Json::array({{{{"fn", "count"}, {"alias", "n"}}}}), "duplicate field `alias`",
       Json::array({"/config/0/0/alias"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(config_error(c.config, c.repeated), prefix + c.message);
  }
  // Only the prefix is checked, since the rest of the text comes from the expression reader.
  EXPECT_NE(config_error({{"having", {{"kind", "Nope"}}}}).find(prefix), std::string::npos);
}

TEST(AggregateSettings, Props) {
  auto read = [](Json props) {
    // An empty function list passes here; the node itself refuses it when it runs.
    plan::NodeSpec spec = spec_of({{"config", {{"functions", Json::array()}}}, {"props", std::move(props)}});
    auto r = read_aggregate_settings(spec, "a");
    EXPECT_TRUE(r.ok());
    return std::move(*r);
  };
  AggregateSettings d = read(Json::object());
  EXPECT_EQ(d.data_source, "flow");
  EXPECT_EQ(d.order_dir, "asc");
  EXPECT_EQ(d.limit, 0u);
  EXPECT_EQ(d.null_groups, "include");
  // Texts are trimmed and the list is split at commas with blank parts dropped: " a, ,b " gives a
  // and b. A limit may be a text with a plus sign.
  AggregateSettings s = read({{"group_by", " a, ,b "}, {"limit", "+3"}, {"dataSource", " materialize "},
                              {"materializeName", "ds"}, {"orderBy", "n desc"}, {"nullGroups", "exclude"}});
  EXPECT_EQ(s.group_by, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.limit, 3u);
  EXPECT_EQ(s.data_source, "materialize");
  // A group_by that is not a text is ignored. A negative or unreadable limit becomes 0, the same
  // as no limit, and is no error.
  EXPECT_TRUE(read({{"group_by", Json::array({"a"})}}).group_by.empty());
  EXPECT_EQ(read({{"limit", -2}}).limit, 0u);
  EXPECT_EQ(read({{"limit", "ten"}}).limit, 0u);
}

}  // namespace
}  // namespace velmora::nodes::aggregate
