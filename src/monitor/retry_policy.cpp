/*
 * Turns a node's advanced options into a retry policy, or into none when they do not ask for one.
 * The error mode decides first; only then are the two numbers read, each with its own fallback, so
 * an unusable count does not discard a good delay.
 */
#include "monitor/retry_policy.h"

#include <limits>

#include "base/numbers.h"
#include "base/text.h"
#include "plan/node_spec.h"

namespace velmora::monitor {
namespace {

// The member as an unsigned number written in a JSON text ("+" allowed, blanks trimmed).
std::optional<std::uint64_t> unsigned_text(const json::Json& advanced, const char* key) {
  auto it = advanced.find(key);
  // A JSON number, 3 rather than "3", counts as absent here, so the caller's fallback applies.
  if (it == advanced.end() || !it->is_string()) return std::nullopt;
  return numbers::parse_u64(text::trim(it->get_ref<const std::string&>()));
}

}  // namespace

std::optional<RetryPolicy> read_retry_policy(const json::Json& spec, const json::Json& config) {
  const json::Json* advanced = plan::envelope_advanced_options(config, spec);
  if (advanced == nullptr) return std::nullopt;

  auto on_error = advanced->find("onError");
  if (on_error == advanced->end() || !on_error->is_string()) return std::nullopt;
  const std::string& mode = on_error->get_ref<const std::string&>();
  if (mode != "retry_handler" && mode != "retry_catch") return std::nullopt;

  RetryPolicy policy;
  auto count = unsigned_text(*advanced, "retryCount");
  // The range check comes before the cast, which would wrap: "4294967297" gives 0 retries here,
  // not 1.
  policy.count = count && *count <= std::numeric_limits<std::uint32_t>::max()
                     ? static_cast<std::uint32_t>(*count)
                     : 0;
  policy.delay = unsigned_text(*advanced, "retryDelaySec").value_or(5);
  return policy;
}

}  // namespace velmora::monitor
