// The stop node's settings: the trigger compared exactly after trimming, the message trimmed,
// and the defaults an envelope that cannot be read gives.
#include "nodes/stop/stop_settings.h"

#include <gtest/gtest.h>

namespace velmora::nodes::stop {
namespace {

using json::Json;

TEST(StopSettings, ReadFromTheEnvelope) {
  struct Case {
    const char* name;
    Json envelope;
    bool after_input;
    std::string message;
  };
  const Case cases[] = {
      {"no envelope", nullptr, false, ""},
      {"an envelope that is no object", "stop", false, ""},
      {"no props", Json::object(), false, ""},
      {"after the input", {{"props", {{"trigger", "after_input"}}}}, true, ""},
      {"trimmed", {{"props", {{"trigger", " after_input "}, {"message", "  done  "}}}}, true, "done"},
      {"another case is immediate", {{"props", {{"trigger", "After_Input"}}}}, false, ""},
      {"immediate", {{"props", {{"trigger", "immediate"}, {"message", "   "}}}}, false, ""},
      {"a number as message", {{"props", {{"trigger", 1}, {"message", 42}}}}, false, "42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopSettings s = read_stop_settings(c.envelope);
    EXPECT_EQ(s.after_input, c.after_input);
    EXPECT_EQ(s.message, c.message);
  }
}

}  // namespace
}  // namespace velmora::nodes::stop
