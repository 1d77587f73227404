// The script node's settings: the statements with the refusals of a body it cannot read, the
// generator mode compared exactly, and both props counting as read.
#include "nodes/script/script_settings.h"

#include <gtest/gtest.h>

namespace velmora::nodes::script {
namespace {

using json::Json;

// Writes the literal as an object with a kind, where the lane tests use the array form; the
// statement reader accepts both.
Json lit(Json v) { return {{"kind", "Literal"}, {"value", std::move(v)}}; }

TEST(ScriptSettings, ReadFromTheProps) {
  struct Case {
    const char* name;
    Json props;
    // Empty when the props must be read. Otherwise the members after it are left out of the case
    // and never compared, because the loop moves on once the error matches.
    std::string refusal;
    std::size_t statements;
    bool generator;
    std::string unused;  // the end of the unused-props line
  };
  const Json two = Json::array({Json::array({"Assign", "a", lit(1)}), Json::array({"Emit"})});
  // The count covers every prop given, used or not: body and note make 2, with note listed as
  // unused. The mode is trimmed but keeps its case, so "Genera" means flow.
  const Case cases[] = {
      {"no props", Json::object(), "", 0, false, "0 props received, all used"},
      {"an empty body", {{"body", Json::array()}}, "", 0, false, "1 props received, all used"},
      {"two statements", {{"body", two}, {"note", "x"}}, "", 2, false, "2 props received, unused: note"},
      {"generator", {{"sourceMode", "genera"}}, "", 0, true, "1 props received, all used"},
      {"generator trimmed", {{"sourceMode", " genera "}}, "", 0, true, "1 props received, all used"},
      {"another case is flow", {{"sourceMode", "Genera"}}, "", 0, false, "1 props received, all used"},
      {"flow", {{"body", two}, {"sourceMode", "flusso"}}, "", 2, false, "2 props received, all used"},
      {"a body that is an object", {{"body", Json::object()}}, "invalid body: invalid type: map, expected a sequence"},
      {"a null body", {{"body", nullptr}}, "invalid body: invalid type: null, expected a sequence"},
      {"a body written as JSON text", {{"body", "[]"}},
       "invalid body: invalid type: string \"[]\", expected a sequence"},
      {"a statement it cannot read", {{"body", Json::array({Json::array({"Skip", 1})})}},
       "invalid body: invalid length 1, expected 0 elements in sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reading the spec succeeds even with a bad body; the refusal comes from read_script_settings.
    auto spec = plan::read_node_spec(Json{{"props", c.props}});
    ASSERT_TRUE(spec.ok());
    Result<ScriptSettings> s = read_script_settings(*spec);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), c.refusal);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s->body.size(), c.statements);
    EXPECT_EQ(s->generator, c.generator);
    // Has to follow read_script_settings on the same spec, since a prop counts as used only once
    // it has been read.
    EXPECT_EQ(plan::unused_props_line(*spec, "script", "n"), "[spec][script] n: " + c.unused);
  }
}

}  // namespace
}  // namespace velmora::nodes::script
