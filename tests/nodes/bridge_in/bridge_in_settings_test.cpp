// The receiving side of a link: its settings from the plan config, taken only in their exact
// JSON types.
#include "nodes/bridge_in/bridge_in_settings.h"

#include <gtest/gtest.h>

namespace velmora::nodes::bridge_in {
namespace {

using json::Json;

TEST(BridgeInSettings, ReadFromThePlanConfig) {
  struct Case {
    const char* name;
    Json config;
    bool all_at_once;
    std::uint64_t timeout_sec;
  };
  // A value of the wrong type is not converted and raises no error; the setting keeps its default,
  // false or 0. So -5 gives 0 and does not wrap round to a huge number. The largest 64-bit value
  // must come through exactly, which rules out a detour through a double or a signed integer.
  const Case cases[] = {
      {"defaults", Json::object(), false, 0},
      {"a config that is no object", nullptr, false, 0},
      {"all at once", {{"bridge_id", "b"}, {"all_at_once", true}}, true, 0},
      {"all at once as a text is not taken", {{"all_at_once", "true"}}, false, 0},
      {"all at once as a number is not taken", {{"all_at_once", 1}}, false, 0},
      {"a time limit", {{"timeout_sec", 5u}}, false, 5},
      {"the largest time limit", {{"timeout_sec", UINT64_MAX}}, false, UINT64_MAX},
      {"a time limit as a text is not taken", {{"timeout_sec", "5"}}, false, 0},
      {"a negative time limit", {{"timeout_sec", -5}}, false, 0},
      {"a fraction", {{"timeout_sec", 5.5}}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader returns plain settings with no error path, so even a null config has to yield the
    // defaults.
    BridgeInSettings s = read_bridge_in_settings(c.config);
    EXPECT_EQ(s.all_at_once, c.all_at_once);
    EXPECT_EQ(s.timeout_sec, c.timeout_sec);
  }
}

}  // namespace
}  // namespace velmora::nodes::bridge_in
