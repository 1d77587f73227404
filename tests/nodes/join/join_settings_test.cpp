// The join node's props: composite keys in both forms and what makes them unreadable, the
// condition, the prefix, and the checks of the right source and the join type.
#include "nodes/join/join_settings.h"

#include <gtest/gtest.h>

namespace velmora::nodes::join {
namespace {

using json::Json;

// An unreadable value does not fail the read: read_join_settings still returns ok, with an empty
// key list and the unreadable flag set. One bad element discards the good ones before it, so
// [{"left":"a"}, 1] yields no pairs at all rather than "a|".
TEST(JoinSettings, CompositeKeysAreReadWholeOrNotAtAll) {
  struct Case {
    const char* name;
    Json value;
    // A side that is absent leaves nothing next to the bar, so ["c"] becomes "c|" and an empty
    // array becomes "|", which still counts as one key.
    std::vector<std::string> pairs;  // "left|right"
    // Told apart from a plain empty list: blank text and null give no pairs either, yet they count
    // as not set and leave this false.
    bool unreadable;
  };
  const Case cases[] = {
      {"objects and arrays", Json::array({{{"left", "a"}, {"right", "b"}, {"x", 1}}, Json::array({"c"}), Json::array()}),
       {"a|b", "c|", "|"}, false},
      {"a missing member is empty", Json::array({{{"right", "b"}}}), {"|b"}, false},
      {"as JSON text", R"([["a","b"]])", {"a|b"}, false},
      {"blank text", "  ", {}, false},
      {"null", nullptr, {}, false},
      {"a number element", Json::array({{{"left", "a"}}, 1}), {}, true},
      {"three strings", Json::array({Json::array({"a", "b", "c"})}), {}, true},
      {"a member that is no text", Json::array({{{"left", 1}}}), {}, true},
      {"text that is no JSON", "[[", {}, true},
      {"text of an object", R"({"left":"a"})", {}, true},
      {"a repeated member in the text", R"([{"left":"a","left":"b"}])", {}, true},
      {"an object", Json{{"left", "a"}}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto spec = plan::read_node_spec(Json{{"props", {{"compositeKeys", c.value}}}});
    ASSERT_TRUE(spec.ok());
    auto s = read_join_settings(*spec);
    ASSERT_TRUE(s.ok()) << s.error();
    std::vector<std::string> pairs;
    for (const CompositeKey& k : s->composite_keys) pairs.push_back(k.left + "|" + k.right);
    EXPECT_EQ(pairs, c.pairs);
    EXPECT_EQ(s->composite_keys_unreadable, c.unreadable);
  }
}

// A Json object holds a member only once, so the repetition reaches the reader as a pointer in
// "repeatedMembers", beside the props. Without that pointer the value would read as the key "b|".
TEST(JoinSettings, RepeatedMembersOfTheArrayFormAreUnreadable) {
  auto spec = plan::read_node_spec(Json{{"props", {{"compositeKeys", Json::array({{{"left", "b"}}})}}},
                                        {"repeatedMembers", Json::array({"/props/compositeKeys/0/left"})}});
  ASSERT_TRUE(spec.ok());
  auto s = read_join_settings(*spec);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->composite_keys.empty());
  EXPECT_TRUE(s->composite_keys_unreadable);
}

// Each case passes the read and is judged by check_join_settings alone. The case with both source
// "Stream" and type "x" reports the source, which pins that the right source is checked before the
// join type.
TEST(JoinSettings, ChecksInOrder) {
  struct Case {
    Json props;
    std::string error;  // empty: accepted
  };
  const Json cond = {{"kind", "Literal"}, {"value", true}};
  const Case cases[] = {
      {Json::object(), ""},
      {{{"join_type", "custom"}, {"condition", cond}}, ""},
      {{{"join_type", "anti"}, {"rightSource", "materialize"}, {"materializeName", "ds"}}, ""},
      {{{"rightSource", "materialize"}}, "right source 'Materialize' without a dataset name. Select it in the panel."},
      {{{"rightSource", "Stream"}, {"join_type", "x"}}, "unknown right source 'Stream'"},
      {{{"join_type", "custom"}, {"condition", nullptr}},
       "the custom join has no condition. Write it in the panel (e.g. left.price >= right.min_price)."},
      {{{"join_type", " semi "}, {"rightPrefix", ""}}, ""},
      {{{"join_type", "outer"}}, "unknown join type 'outer'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.props.dump());
    auto spec = plan::read_node_spec(Json{{"props", c.props}});
    ASSERT_TRUE(spec.ok());
    auto s = read_join_settings(*spec);
    ASSERT_TRUE(s.ok()) << s.error();
    // Holds for each case, so an empty "rightPrefix" falls back to the same default as an absent
    // one.
    EXPECT_EQ(s->right_prefix, "r_");
    auto checked = check_join_settings(*s);
    EXPECT_EQ(checked.ok() ? std::string() : checked.error(), c.error);
  }
}

// Here the read itself fails, before check_join_settings could run, whereas a custom join with a
// null condition passes the read and is refused by the check.
TEST(JoinSettings, AnInvalidConditionIsRefusedWhateverTheType) {
  auto spec = plan::read_node_spec(Json{{"props", {{"join_type", "inner"}, {"condition", {{"kind", "Nope"}}}}}});
  ASSERT_TRUE(spec.ok());
  auto s = read_join_settings(*spec);
  ASSERT_FALSE(s.ok());
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(s.error().rfind("invalid custom condition: ", 0), 0u) << s.error();
}

}  // namespace
}  // namespace velmora::nodes::join
