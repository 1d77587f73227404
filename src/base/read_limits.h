#pragma once
// How much one read of an outside file may hold in memory: the longest record (a line, or a
// quoted record over several lines) and the largest file read whole. A device such as
// /dev/zero, or a file without a line feed, then ends in a clear error instead of a buffer
// that grows until memory runs out.
#include <cstdint>
#include <string>

namespace velmora::files {

inline constexpr std::uint64_t kDefaultMaxRecordBytes = std::uint64_t{64} << 20;  // 64 MiB
inline constexpr std::uint64_t kDefaultMaxFileBytes = std::uint64_t{1} << 30;     // 1 GiB

struct ReadLimits {
  std::uint64_t max_record_bytes = kDefaultMaxRecordBytes;
  std::uint64_t max_file_bytes = kDefaultMaxFileBytes;
};

// The process's limits: VELMORA_MAX_RECORD_BYTES and VELMORA_MAX_FILE_BYTES when they hold a
// whole number from 1 up (read once), else the defaults; or what set_read_limits gave.
ReadLimits read_limits();
void set_read_limits(ReadLimits limits);

// "the file is larger than {} bytes" / "the record is longer than {} bytes" (the limit).
std::string file_too_large_text(std::uint64_t limit);
std::string record_too_long_text(std::uint64_t limit);

}  // namespace velmora::files
