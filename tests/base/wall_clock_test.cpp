/*
 * Checks the clock readings for shape and against each other, since the current time cannot be
 * predicted.
 */
#include <ctime>

#include <gtest/gtest.h>

#include "base/wall_clock.h"
#include "support/scoped_env.h"

namespace velmora::wall_clock {
namespace {

TEST(WallClock, Rfc3339NowInUtc) {
  std::string now = rfc3339_utc_now();
  EXPECT_TRUE(now.ends_with("+00:00")) << now;
  EXPECT_EQ(now[10], 'T');
  // The sample is 25 characters long, so the surplus is the fraction: none, or a dot with 3, 6 or
  // 9 digits.
  std::size_t fraction = now.size() - std::string("2026-12-14T09:00:00+00:00").size();
  EXPECT_TRUE(fraction == 0 || fraction == 4 || fraction == 7 || fraction == 10) << now;
}

TEST(WallClock, Rfc3339NowCarriesTheLocalOffset) {
  std::string now;
  {
    // The C library caches the zone: tzset has to follow the change, and to run again after the
    // scope ends, or later tests could see this offset.
    test::ScopedEnv zone("TZ", "Asia/Kolkata");
    ::tzset();
    now = rfc3339_local_now();
  }
  ::tzset();
  EXPECT_TRUE(now.ends_with("+05:30")) << now;
  EXPECT_EQ(now[10], 'T');
}

TEST(WallClock, ReadingsAgree) {
  const std::uint64_t before = unix_time_ms();
  const std::optional<datetime::LocalDateTime> utc = utc_now();
  const std::uint64_t after = unix_time_ms();
  ASSERT_TRUE(utc.has_value());
  const auto ms = static_cast<std::uint64_t>(utc->epoch_seconds()) * 1000 + static_cast<std::uint64_t>(utc->nanosecond) / 1'000'000;
  EXPECT_LE(before, ms);
  EXPECT_LE(ms, after);
}

}  // namespace
}  // namespace velmora::wall_clock
