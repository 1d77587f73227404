#include "base/local_clock.h"

#include <chrono>
#include <ctime>

namespace velmora::datetime {

LocalNow local_now() {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ns / 1'000'000'000);
  const auto nanos = static_cast<std::int32_t>(ns % 1'000'000'000);
  std::tm parts{};
  // localtime_r follows TZ and the system zone, and is safe beside other threads; libstdc++
  // 12 has no zone database of its own.
  const std::int32_t offset = localtime_r(&seconds, &parts) ? static_cast<std::int32_t>(parts.tm_gmtoff) : 0;
  LocalNow now;
  now.offset_seconds = offset;
  if (auto local = from_epoch_seconds(static_cast<std::int64_t>(seconds) + offset, nanos)) now.local = *local;
  return now;
}

std::string local_now_rfc3339() {
  const LocalNow now = local_now();
  return write_rfc3339(now.local, now.offset_seconds);
}

}  // namespace velmora::datetime
