/*
 * Node settings become a NodeRunOptions value, read from the advanced options that the plan layer
 * finds in the config and spec. Missing or unusable values fall back to "off" or 0 instead of
 * raising an error, so the caller gets no sign of a bad setting. The onError text is read once and
 * decides both error routing and whether the retry numbers matter.
 */
#include "engine/node_run_options.h"

#include <limits>
#include <string>

#include "base/numbers.h"
#include "base/text.h"
#include "plan/node_spec.h"

namespace velmora::engine {
namespace {

// A JSON string is trimmed; any other value counts as its compact JSON text.
std::string option_text(const json::Json& options, const char* key) {
  auto it = options.find(key);
  if (it == options.end()) return {};
  if (it->is_string()) return std::string(text::trim(it->get_ref<const std::string&>()));
  return json::to_compact(*it);
}

// Absent, unparsable and above-max values all give 0. The number 3 and the string " 3 " both reach
// the parser as "3".
std::uint64_t option_unsigned(const json::Json& options, const char* key, std::uint64_t max) {
  std::optional<std::uint64_t> n = numbers::parse_u64(option_text(options, key));
  if (!n || *n > max) return 0;
  return *n;
}

// Only the JSON string "true" (after trimming) switches a flag on; the literal true does not.
bool option_flag(const json::Json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_string() &&
         text::trim(it->get_ref<const std::string&>()) == "true";
}

}  // namespace

NodeRunOptions read_node_run_options(const json::Json& config, const json::Json& spec) {
  NodeRunOptions out;
  const json::Json* options = plan::envelope_advanced_options(config, spec);
  if (!options) return out;
  out.critical = option_flag(*options, "critical");
  out.excluded = option_flag(*options, "excludeFromErrorLog");
  std::string on_error = option_text(*options, "onError");
  out.catch_flag = on_error == "catch" || on_error == "retry_catch";
  // The max keeps the cast from wrapping: 4294967296 becomes 0, which means no retry.
  auto count = static_cast<std::uint32_t>(
      option_unsigned(*options, "retryCount", std::numeric_limits<std::uint32_t>::max()));
  // "retry_catch" sets both the catch flag and the retry. A count of 0 leaves retry empty, so a
  // present RetrySettings has at least one retry.
  if ((on_error == "retry_handler" || on_error == "retry_catch") && count >= 1) {
    out.retry = RetrySettings{
        count, option_unsigned(*options, "retryDelaySec", std::numeric_limits<std::uint64_t>::max())};
  }
  out.time_limit_seconds =
      option_unsigned(*options, "maxRunSec", std::numeric_limits<std::uint64_t>::max());
  return out;
}

}  // namespace velmora::engine
