#pragma once
// The wall clock read as local time with its UTC offset, following TZ and the system zone.
#include <cstdint>
#include <string>

#include "base/datetime.h"

namespace velmora::datetime {

struct LocalNow {
  LocalDateTime local;
  std::int32_t offset_seconds = 0;  // east of UTC
};

LocalNow local_now();
// The same as RFC 3339 text with the offset ("2024-05-01T10:00:00.123456789+02:00").
std::string local_now_rfc3339();

}  // namespace velmora::datetime
