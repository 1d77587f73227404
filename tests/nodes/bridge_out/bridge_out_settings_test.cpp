// The sending side of a link: its settings count only as non-empty JSON texts, untrimmed.
#include "nodes/bridge_out/bridge_out_settings.h"

#include <gtest/gtest.h>

namespace velmora::nodes::bridge_out {
namespace {

using json::Json;

TEST(BridgeOutSettings, ReadFromTheProps) {
  struct Case {
    const char* name;
    Json envelope;
    std::string output_mode;
    std::string sync_mode;
    std::string channel_name;
  };
  const Case cases[] = {
      {"defaults", Json::object(), "none", "fire_and_forget", "n1"},
      {"no envelope", nullptr, "none", "fire_and_forget", "n1"},
      {"props that are no object", {{"props", "signal"}}, "none", "fire_and_forget", "n1"},
      {"every setting", {{"props", {{"outputMode", "signal"}, {"syncMode", "wait_for_ack"}, {"channelName", "orders"}}}},
       "signal", "wait_for_ack", "orders"},
      // Untrimmed: a blank is a value of its own, and letter case stays as written.
      {"a blank channel name", {{"props", {{"channelName", " "}}}}, "none", "fire_and_forget", " "},
      {"as written", {{"props", {{"outputMode", " Passthrough"}, {"syncMode", "Wait_For_Ack"}}}}, " Passthrough",
       "Wait_For_Ack", "n1"},
      {"empty texts give the defaults", {{"props", {{"outputMode", ""}, {"channelName", ""}}}}, "none",
       "fire_and_forget", "n1"},
      {"values that are no text", {{"props", {{"outputMode", 1}, {"syncMode", true}, {"channelName", nullptr}}}}, "none",
       "fire_and_forget", "n1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeOutSettings s = read_bridge_out_settings(c.envelope, "n1");
    EXPECT_EQ(s.output_mode, c.output_mode);
    EXPECT_EQ(s.sync_mode, c.sync_mode);
    EXPECT_EQ(s.channel_name, c.channel_name);
  }
}

}  // namespace
}  // namespace velmora::nodes::bridge_out
