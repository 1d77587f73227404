#pragma once
// Readings of the real-time clock, written once: whole milliseconds since the Unix epoch (time
// stamps of events, journal lines, samples, error rows, run ids) and the date-time now as
// RFC 3339 text through the one date writer, so every timestamp of the system has one layout.
#include <cstdint>
#include <optional>
#include <string>

#include "base/datetime.h"

namespace velmora::wall_clock {

// Seconds and nanoseconds since 1970-01-01T00:00:00Z; negative seconds before 1970.
struct UnixTime {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;  // 0..999999999
};
UnixTime unix_now();

// A clock reading before 1970 gives 0.
std::uint64_t unix_time_ms();

// The date and time now in UTC; none only outside the supported calendar.
std::optional<datetime::LocalDateTime> utc_now();

// The date and time now in local time (TZ, else the system zone) with its UTC offset.
struct LocalNow {
  datetime::LocalDateTime local;
  std::int32_t offset_seconds = 0;  // east of UTC
};
std::optional<LocalNow> local_now();

// "2026-03-05T14:07:09.25+00:00" style: "+00:00" and a 0, 3, 6 or 9 digit fraction.
std::string rfc3339_utc_now();
// The same in local time with the local UTC offset (TZ, else the system zone).
std::string rfc3339_local_now();

}  // namespace velmora::wall_clock
