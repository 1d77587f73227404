/*
 * Reads the real-time clock and derives each form from a single reading per call, so the seconds,
 * fraction and offset in one result belong to the same instant. Calendar forms go through
 * datetime; a date it cannot represent comes back as nothing, or as an empty string from the text
 * forms.
 */
#include "base/wall_clock.h"

#include <ctime>

namespace velmora::wall_clock {

UnixTime unix_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return UnixTime{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int32_t>(ts.tv_nsec)};
}

std::uint64_t unix_time_ms() {
  const UnixTime now = unix_now();
  if (now.seconds < 0) return 0;
  // Rounds down to the millisecond: 1 s and 250999999 ns give 1250.
  return static_cast<std::uint64_t>(now.seconds) * 1000u + static_cast<std::uint64_t>(now.nanos) / 1000000u;
}

std::optional<datetime::LocalDateTime> utc_now() {
  const UnixTime now = unix_now();
  return datetime::from_epoch_seconds(now.seconds, now.nanos);
}

std::string rfc3339_utc_now() {
  const std::optional<datetime::LocalDateTime> now = utc_now();
  return now ? datetime::write_rfc3339(*now, 0) : std::string();
}

std::optional<LocalNow> local_now() {
  const UnixTime now = unix_now();
  const auto seconds = static_cast<std::time_t>(now.seconds);
  std::tm parts{};
  // localtime_r follows TZ and the system zone, and is safe beside other threads.
  const std::int32_t offset = ::localtime_r(&seconds, &parts) ? static_cast<std::int32_t>(parts.tm_gmtoff) : 0;
  // Adding the offset before the conversion yields local wall-clock fields: with 3600, 12:00:00
  // UTC reads 13:00:00.
  const std::optional<datetime::LocalDateTime> local = datetime::from_epoch_seconds(now.seconds + offset, now.nanos);
  if (!local) return std::nullopt;
  return LocalNow{*local, offset};
}

std::string rfc3339_local_now() {
  const std::optional<LocalNow> now = local_now();
  return now ? datetime::write_rfc3339(now->local, now->offset_seconds) : std::string();
}

}  // namespace velmora::wall_clock
