// Proleptic Gregorian arithmetic on 64-bit day numbers.
#include "base/datetime.h"

#include <algorithm>
#include <array>

#include "base/datetime_detail.h"

namespace velmora::datetime {

using detail::floor_div;
using detail::floor_mod;

// Astronomical year numbering: year 0 exists and is a leap year, as are -4 and -400, while -100 is
// not.
bool is_leap_year(std::int64_t year) {
  return floor_mod(year, 4) == 0 && (floor_mod(year, 100) != 0 || floor_mod(year, 400) == 0);
}

int days_in_month(std::int64_t year, int month) {
  static constexpr std::array<int, 12> kLengths = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return kLengths[static_cast<std::size_t>(month - 1)];
}

// Counts in years that start on 1 March, so the leap day falls at the end and month offsets need
// no leap test. For 2024-03-05, era is 5, yoe 24 and doy 4, so doe is 8770 and the result 19787.
std::int64_t days_from_civil(std::int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  std::int64_t era = floor_div(year, 400);
  std::int64_t yoe = year - era * 400;
  std::int64_t mp = (month + 9) % 12;
  std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01, which makes the latter day 0.
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t days) {
  days += 719468;
  std::int64_t era = floor_div(days, 146097);
  std::int64_t doe = days - era * 146097;
  // Removes the leap days before dividing by 365. The last term matters only on the final day of
  // an era: 146096 becomes 145999 and gives year 399, where 146000 would give 400.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::int64_t min_day() { return days_from_civil(kMinYear, 1, 1); }
std::int64_t max_day() { return days_from_civil(kMaxYear, 12, 31); }

// Day 0 was a Thursday, hence the 4. The floored remainder keeps earlier days in 0..6: day -5
// gives 6, Saturday.
int LocalDateTime::day_of_week() const { return static_cast<int>(floor_mod(days + 4, 7)); }

int LocalDateTime::day_of_year() const {
  return static_cast<int>(days - days_from_civil(date().year, 1, 1) + 1);
}

std::optional<LocalDateTime> make_local(std::int64_t year, int month, int day, int hour, int minute,
                                        int second, int nanosecond) {
  // The month range is tested before days_in_month, which uses the month as a table index.
  if (year < kMinYear || year > kMaxYear || month < 1 || month > 12 || day < 1 ||
      day > days_in_month(year, month) || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59 || nanosecond < 0 || nanosecond >= kNanosPerSecond) {
    return std::nullopt;
  }
  return LocalDateTime{days_from_civil(year, month, day), hour * 3600 + minute * 60 + second,
                       nanosecond};
}

std::optional<LocalDateTime> from_epoch_seconds(std::int64_t seconds, std::int32_t nanosecond) {
  // Flooring keeps the second of day non-negative: -1 becomes day -1, second 86399.
  std::int64_t days = floor_div(seconds, kSecondsPerDay);
  if (days < min_day() || days > max_day()) return std::nullopt;
  return LocalDateTime{days, static_cast<std::int32_t>(seconds - days * kSecondsPerDay), nanosecond};
}

std::optional<LocalDateTime> add_seconds(const LocalDateTime& t, std::int64_t seconds) {
  // The calendar spans about 1.7e13 seconds, so anything larger leaves it without overflow
  // of the sum below.
  constexpr std::int64_t kLimit = 20'000'000'000'000;
  if (seconds > kLimit || seconds < -kLimit) return std::nullopt;
  return from_epoch_seconds(t.epoch_seconds() + seconds, t.nanosecond);
}

std::optional<LocalDateTime> add_months(const LocalDateTime& t, std::int64_t months) {
  constexpr std::int64_t kLimit = 12 * (kMaxYear - kMinYear + 1);
  if (months > kLimit || months < -kLimit) return std::nullopt;
  CivilDate d = t.date();
  // Months are counted from January of year 0, so 2024-01-31 plus 1 gives index 24289, which
  // splits into February 2024.
  std::int64_t index = d.year * 12 + (d.month - 1) + months;
  std::int64_t year = floor_div(index, 12);
  int month = static_cast<int>(floor_mod(index, 12)) + 1;
  if (year < kMinYear || year > kMaxYear) return std::nullopt;
  // The cut day is not remembered: 31 January 2024 becomes 29 February, and a month back from
  // there is 29 January.
  int day = std::min(d.day, days_in_month(year, month));
  return LocalDateTime{days_from_civil(year, month, day), t.second_of_day, t.nanosecond};
}

std::int64_t diff_seconds(const LocalDateTime& a, const LocalDateTime& b) {
  std::int64_t seconds = b.epoch_seconds() - a.epoch_seconds();
  std::int32_t nanos = b.nanosecond - a.nanosecond;
  // Truncate toward zero: a borrowed second only counts when it changes the sign side.
  if (seconds > 0 && nanos < 0) --seconds;
  // From 12.1 s to 10.9 s the difference starts at -2 with +800000000 ns, really -1.2 s, so it
  // becomes -1.
  if (seconds < 0 && nanos > 0) ++seconds;
  return seconds;
}

}  // namespace velmora::datetime
