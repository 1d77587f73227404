/*
 * Holds one process-wide pair of read limits, filled from the environment on first use and
 * replaceable later, and words the errors for exceeding them.
 */
#include "base/read_limits.h"

#include <atomic>
#include <cstdlib>

#include "base/numbers.h"

namespace velmora::files {
namespace {

std::uint64_t from_env(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  std::optional<std::uint64_t> n = numbers::parse_u64(text);
  // Unset, malformed, overflowing and zero values all end in the fallback.
  return n && *n > 0 ? *n : fallback;
}

struct Limits {
  std::atomic<std::uint64_t> record{from_env("VELMORA_MAX_RECORD_BYTES", kDefaultMaxRecordBytes)};
  std::atomic<std::uint64_t> file{from_env("VELMORA_MAX_FILE_BYTES", kDefaultMaxFileBytes)};
};

// A function-local static is initialised once, even when threads race to the first call.
Limits& limits() {
  static Limits l;
  return l;
}

}  // namespace

ReadLimits read_limits() {
  return {limits().record.load(std::memory_order_relaxed), limits().file.load(std::memory_order_relaxed)};
}

void set_read_limits(ReadLimits l) {
  // The two stores are separate, so a concurrent reader may see one new limit beside one old.
  limits().record.store(l.max_record_bytes, std::memory_order_relaxed);
  limits().file.store(l.max_file_bytes, std::memory_order_relaxed);
}

std::string file_too_large_text(std::uint64_t limit) {
  return "the file is larger than " + std::to_string(limit) + " bytes";
}

std::string record_too_long_text(std::uint64_t limit) {
  return "the record is longer than " + std::to_string(limit) + " bytes";
}

}  // namespace velmora::files
