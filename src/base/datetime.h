#pragma once
// Calendar dates and times without a time zone, on 64-bit day numbers, with our own
// locale-independent strftime-style reader and writer and the time-zone conversions.
// date::year stops at +-32767 and strptime/get_time follow the C locale, so neither is used
// for the calendar or the text forms; the zone rules come from the system tzdata.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::datetime {

inline constexpr std::int64_t kMinYear = -262143;
inline constexpr std::int64_t kMaxYear = 262142;
inline constexpr std::int64_t kSecondsPerDay = 86400;
inline constexpr std::int32_t kNanosPerSecond = 1'000'000'000;

bool is_leap_year(std::int64_t year);
int days_in_month(std::int64_t year, int month);  // month 1-12
// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12, day 1-31, not checked).
std::int64_t days_from_civil(std::int64_t year, int month, int day);

struct CivilDate {
  std::int64_t year = 1970;
  int month = 1;
  int day = 1;
};
CivilDate civil_from_days(std::int64_t days);

// The first and last day numbers of the supported calendar.
std::int64_t min_day();
std::int64_t max_day();

// A calendar date with a time of day and no zone. Always within the supported calendar
// when built through the functions of this header.
struct LocalDateTime {
  std::int64_t days = 0;          // since 1970-01-01
  std::int32_t second_of_day = 0;  // 0..86399
  std::int32_t nanosecond = 0;     // 0..999999999

  CivilDate date() const { return civil_from_days(days); }
  int hour() const { return second_of_day / 3600; }
  int minute() const { return second_of_day / 60 % 60; }
  int second() const { return second_of_day % 60; }
  int day_of_week() const;  // Sunday 0 .. Saturday 6
  int day_of_year() const;  // 1..366

  // Seconds since 1970-01-01T00:00:00, the date-time taken as UTC (fraction not included).
  std::int64_t epoch_seconds() const { return days * kSecondsPerDay + second_of_day; }

  friend auto operator<=>(const LocalDateTime&, const LocalDateTime&) = default;
};

// Checks every field and the supported calendar.
std::optional<LocalDateTime> make_local(std::int64_t year, int month, int day, int hour = 0,
                                        int minute = 0, int second = 0, int nanosecond = 0);
std::optional<LocalDateTime> from_epoch_seconds(std::int64_t seconds, std::int32_t nanosecond = 0);
// Adds whole seconds; nullopt when the result leaves the supported calendar.
std::optional<LocalDateTime> add_seconds(const LocalDateTime& t, std::int64_t seconds);
// Moves by calendar months, cutting the day to the length of the target month; the time of
// day is kept.
std::optional<LocalDateTime> add_months(const LocalDateTime& t, std::int64_t months);
// (b - a) in whole seconds, rounded toward zero.
std::int64_t diff_seconds(const LocalDateTime& a, const LocalDateTime& b);

// "2024-03-05" (years outside 0..9999 as "+12345" or "-0044").
std::string write_date(const LocalDateTime& t);
// "2024-03-05 14:07:09" with ".250" / ".250001" / ".250000001" when there is a fraction.
std::string write_plain(const LocalDateTime& t);
// "2024-03-05T14:07:09+01:00", the offset as written (never "Z").
std::string write_rfc3339(const LocalDateTime& local, std::int32_t offset_seconds);

// Writes with the strftime-style codes %Y %y %m %B %b %d %j %H %I %M %S %.f %3f %p %P %A %%.
// nullopt for any other code or a lone "%" at the end.
std::optional<std::string> format(const LocalDateTime& t, std::string_view fmt);

// Reads the whole text with a format of the same codes. A format that yields a date gives
// that date at midnight for parse_date_with_format (time fields are checked, not kept);
// parse_datetime_with_format also needs the hour (and the minute), seconds default to 0.
std::optional<LocalDateTime> parse_date_with_format(std::string_view text, std::string_view fmt);
std::optional<LocalDateTime> parse_datetime_with_format(std::string_view text, std::string_view fmt);

// RFC 3339: date, "T"/"t"/" ", time with optional fraction, "Z"/"z" or +-HH:MM.
struct Rfc3339 {
  LocalDateTime local;          // as written in the text
  std::int32_t offset_seconds;  // east of UTC
};
std::optional<Rfc3339> parse_rfc3339(std::string_view text);

// The accepted date/time texts, tried in a fixed order (see datetime_reader.cpp); an RFC 3339
// offset is read and dropped. White space around the text is ignored.
std::optional<LocalDateTime> parse_datetime_text(std::string_view text);

// Time zones: exact IANA names of the allow-list (byte for byte, letter case included);
// "posix/...", "right/..." and other files of the zoneinfo directory are not names.
bool is_known_zone(std::string_view name);
enum class LocalKind { Unique, Skipped, Repeated };
struct ZoneResolution {
  LocalKind kind = LocalKind::Skipped;
  std::int64_t utc_seconds = 0;  // the earlier instant when repeated; unset when skipped
};
// nullopt for an unknown zone or a zone the system tzdata cannot load.
std::optional<ZoneResolution> resolve_local(std::string_view zone, const LocalDateTime& local);
// The offset (seconds east of UTC) in force in zone at the instant.
std::optional<std::int32_t> zone_offset_at(std::string_view zone, std::int64_t utc_seconds);

}  // namespace velmora::datetime
