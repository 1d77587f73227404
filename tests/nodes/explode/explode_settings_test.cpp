// The explode node's props: defaults, values read as written, and the mapping text.
#include "nodes/explode/explode_settings.h"

#include <gtest/gtest.h>

namespace velmora::nodes::explode {
namespace {

using json::Json;

// Turns each case's props into a node spec with plan::read_node_spec, passes that to
// read_explode_settings and compares the fields of the result. Values that cannot be used mostly
// fall back to a default or to none; a mapping text that is not a list is the case that fails the
// reading. The expected columns of that case are therefore placeholders that are not compared.
TEST(ExplodeSettings, GoodAndBadProps) {
  struct Case {
    const char* name;
    Json props;
    bool ok;
    std::string source, structure;
    std::uint64_t limit;
    std::size_t mappings;  // kept entries
  };
  // A limit of 0 means no limit, so -3 ends up as 0. Of the two mapping entries, the one with
  // include false is dropped, which leaves 1.
  const Case cases[] = {
      {"defaults", Json::object(), true, "materialize", "array", 0, 0},
      {"trimmed texts", {{"explodeSource", " flow_field "}, {"structureType", "object_values"}}, true, "flow_field",
       "object_values", 0, 0},
      {"blank texts take the default", {{"explodeSource", "  "}, {"structureType", nullptr}}, true, "materialize", "array",
       0, 0},
      {"limit as text", {{"limit", " 7 "}}, true, "materialize", "array", 7, 0},
      {"negative limit is none", {{"limit", -3}}, true, "materialize", "array", 0, 0},
      {"mapping text", {{"explodeMapping", R"([{"sourceField":"a"},{"sourceField":"b","include":false}])"}}, true,
       "materialize", "array", 0, 1},
      {"mapping as an array is no text", {{"explodeMapping", Json::array({{{"sourceField", "a"}}})}}, true, "materialize",
       "array", 0, 0},
      {"mapping that is no list", {{"explodeMapping", "{\"a\":1}"}}, false, "", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto spec = plan::read_node_spec(Json{{"props", c.props}});
    // The spec is dereferenced on the next line.
    ASSERT_TRUE(spec.ok());
    auto s = read_explode_settings(*spec);
    ASSERT_EQ(s.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(s.error().rfind("invalid field mapping: ", 0), 0u) << s.error();
      // A failed result holds no settings to compare.
      continue;
    }
    EXPECT_EQ(s->source, c.source);
    EXPECT_EQ(s->structure_type, c.structure);
    EXPECT_EQ(s->limit, c.limit);
    EXPECT_EQ(s->mapping.mappings.size(), c.mappings);
  }
}

}  // namespace
}  // namespace velmora::nodes::explode
