// The materialize node's props: defaults, the row limit's readings, and the duplicate policy.
#include "nodes/materialize/materialize_settings.h"

#include <gtest/gtest.h>

namespace velmora::nodes::materialize {
namespace {

using json::Json;

// Passes props through read_node_spec, read_materialize_settings and check_materialize_settings,
// in that order. Reading turns an unusable limit into "no limit" without an error; a bad duplicate
// policy surfaces only in the check.
TEST(MaterializeSettings, GoodAndBadProps) {
  struct Case {
    const char* name;
    Json props;
    // Empty means no limit, which is not the same as 0, a limit that keeps nothing.
    std::optional<std::uint64_t> max_rows;
    std::string error;  // of the check; empty: accepted
  };
  // " +12 " loses its spaces and sign and reads as 12, while -1 and 2.5 both give no limit.
  const Case cases[] = {
      {"defaults", Json::object(), std::nullopt, ""},
      {"a number", {{"maxRows", 5}}, 5, ""},
      {"digits with a plus", {{"maxRows", " +12 "}}, 12, ""},
      {"zero", {{"maxRows", 0}}, 0, ""},
      {"negative is no limit", {{"maxRows", -1}}, std::nullopt, ""},
      {"a fraction is no limit", {{"maxRows", 2.5}}, std::nullopt, ""},
      {"each policy", {{"onDuplicate", "overwrite"}}, std::nullopt, ""},
      {"a blank policy is all", {{"onDuplicate", " "}}, std::nullopt, ""},
      {"policies are compared exactly", {{"onDuplicate", "KEEP"}}, std::nullopt, "unknown duplicate policy 'KEEP'"},
      {"a mode is not checked here", {{"matMode", "nope"}}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto spec = plan::read_node_spec(Json{{"props", c.props}});
    ASSERT_TRUE(spec.ok());
    MaterializeSettings s = read_materialize_settings(*spec);
    EXPECT_EQ(s.max_rows, c.max_rows);
    auto checked = check_materialize_settings(s);
    // Accepted settings become an empty string, so one comparison covers both acceptance and the
    // exact message.
    EXPECT_EQ(checked.ok() ? std::string() : checked.error(), c.error);
  }
}

}  // namespace
}  // namespace velmora::nodes::materialize
