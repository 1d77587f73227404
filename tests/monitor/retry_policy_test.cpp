/*
 * Checks, with a table of JSON inputs, how read_retry_policy turns the advanced settings of a spec
 * and a config into an optional RetryPolicy; no value means that no retry was asked for.
 */
#include <gtest/gtest.h>

#include "monitor/retry_policy.h"

namespace velmora::monitor {
namespace {

using json::Json;

// The mode must match exactly, while count and delay are read from texts that may have blanks
// around them or a plus sign. One that is missing or unusable falls back to its default, 0 for the
// count and 5 for the delay: "4294967295" still fits 32 bits, one more gives 0.
TEST(RetryPolicy, ReadsAdvancedSettings) {
  struct Case {
    const char* name;
    // An `advanced` member under the spec's config takes precedence even if it is not an object:
    // "x" there yields no policy although the config asks for 7 retries. The config is consulted
    // when the spec has no such member.
    const char* spec;
    const char* config;
    std::optional<RetryPolicy> expected;
  } cases[] = {
      {"texts trimmed", "null", R"({"advanced":{"onError":"retry_catch","retryCount":"3","retryDelaySec":" 10 "}})",
       RetryPolicy{3, 10}},
      {"defaults", "null", R"({"advanced":{"onError":"retry_handler"}})", RetryPolicy{0, 5}},
      {"numbers are not read", "null",
       R"({"advanced":{"onError":"retry_handler","retryCount":3,"retryDelaySec":2}})", RetryPolicy{0, 5}},
      {"plus sign", "null", R"({"advanced":{"onError":"retry_handler","retryCount":"+4","retryDelaySec":"+0"}})",
       RetryPolicy{4, 0}},
      {"negative, overflow", "null",
       R"({"advanced":{"onError":"retry_handler","retryCount":"-1","retryDelaySec":"18446744073709551616"}})",
       RetryPolicy{0, 5}},
      {"u32 overflow", "null", R"({"advanced":{"onError":"retry_handler","retryCount":"4294967296"}})",
       RetryPolicy{0, 5}},
      {"u32 max", "null", R"({"advanced":{"onError":"retry_handler","retryCount":"4294967295"}})",
       RetryPolicy{4294967295u, 5}},
      {"lone sign, empty, junk", "null",
       R"({"advanced":{"onError":"retry_handler","retryCount":"+","retryDelaySec":"1s"}})", RetryPolicy{0, 5}},
      {"other mode", "null", R"({"advanced":{"onError":"catch","retryCount":"3"}})", std::nullopt},
      {"mode in other case", "null", R"({"advanced":{"onError":"Retry_Catch"}})", std::nullopt},
      {"mode with blank", "null", R"({"advanced":{"onError":"retry_catch "}})", std::nullopt},
      {"mode not a text", "null", R"({"advanced":{"onError":1}})", std::nullopt},
      {"no advanced", R"({"config":{}})", R"({})", std::nullopt},
      {"spec wins", R"({"config":{"advanced":{"onError":"retry_catch","retryCount":"1"}}})",
       R"({"advanced":{"onError":"retry_handler","retryCount":"7"}})", RetryPolicy{1, 5}},
      {"spec advanced not an object", R"({"config":{"advanced":"x"}})",
       R"({"advanced":{"onError":"retry_handler","retryCount":"7"}})", std::nullopt},
      {"spec without advanced falls back", R"({"config":{"other":1}})",
       R"({"advanced":{"onError":"retry_handler","retryCount":"7"}})", RetryPolicy{7, 5}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_retry_policy(Json::parse(c.spec), Json::parse(c.config)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace velmora::monitor
