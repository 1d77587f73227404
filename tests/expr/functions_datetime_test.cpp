/*
 * Runs the date and time functions through tables of name, arguments and expected value. Each row
 * goes to expect_cases, which calls the function by name and compares both the shown text and the
 * value itself, so a Date and a date-time are told apart. Input that cannot be used is expected to
 * give a null value and not an error. The last test looks at the dispatcher instead, where a name
 * it does not handle gives an empty optional.
 */
#include "expr/functions_test_support.h"

namespace velmora::expr::testing {
namespace {

// Sunday counts as 0 and Saturday as 6. Slash texts are read day first, so 03/04/2024 is in April;
// 04/13/2024 has no month 13 and falls back to month first, which is April again.
TEST(DateFunctions, FieldsOfTheAcceptedTexts) {
  // A bare date reads as midnight, and fractions of a second are dropped. An offset in the text
  // does not shift the fields: 10:00:00+02:00 has hour 10, not 8.
  expect_cases({
      {"year", {S("2024-02-29 13:45:00.250")}, I(2024)},
      {"hour", {S("2024-02-29 13:45:00.250")}, I(13)},
      {"minute", {Date("2024-02-29")}, I(0)},
      {"second", {DT("2024-02-29 13:45:00.250")}, I(0)},
      {"day", {S("2024-02-29")}, I(29)},
      {"quarter", {S("2024-10-01")}, I(4)},
      {"quarter", {S("2024-03-31")}, I(1)},
      {"day_of_week", {S("2024-03-03")}, I(0)},
      {"day_of_week", {S("2024-03-09")}, I(6)},
      {"is_weekend", {S("2024-03-03")}, B(true)},
      {"is_weekend", {S("2024-03-04")}, B(false)},
      {"year", {I(2024)}, N()},
      {"year", {S("")}, N()},
      {"year", {J(R"(["2024-01-01"])")}, N()},
      {"year", {}, N()},
      {"month", {S("03/04/2024")}, I(4)},
      {"month", {S("04/13/2024")}, I(4)},
      {"hour", {S("2024-03-01T10:00:00+02:00")}, I(10)},
      {"year", {DT("2024-03-01T10:00:00Z")}, I(2024)},
  });
  // The offset is ignored here too, so both texts give the same second count. to_utc differs, as
  // it does apply the offset.
  EXPECT_EQ(show(call("to_unix_timestamp", {S("2024-03-01T10:00:00+02:00")})),
            show(call("to_unix_timestamp", {S("2024-03-01 10:00:00")})));
}

// Month and year steps clamp to the last day of the target month: January 31 plus 13 months is
// 2025-02-28. Day, month and year steps drop the time and return a Date, while hour, minute and
// second steps return a date-time and keep the fraction.
TEST(DateFunctions, MonthBoundariesAndCalendarArithmetic) {
  // Fractional amounts are cut toward zero, so 1.9 adds one day and -1.9 takes one away. The large
  // amounts must end in null, not wrap: INT64_MAX / 3600 + 1 hours no longer fits 64 bits once
  // turned into seconds, and 200'000'000 days is over 547,000 years.
  expect_cases({
      {"start_of_month", {S("2024-02-10 08:00:00")}, Date("2024-02-01")},
      {"end_of_month", {S("2023-02-10")}, Date("2023-02-28")},
      {"end_of_month", {S("2024-02-10")}, Date("2024-02-29")},
      {"end_of_month", {S("2024-04-30")}, Date("2024-04-30")},
      {"start_of_year", {S("2024-07-04 12:00:00")}, Date("2024-01-01")},
      {"add_months", {S("2024-01-31"), I(1)}, Date("2024-02-29")},
      {"add_months", {S("2024-03-31"), I(-1)}, Date("2024-02-29")},
      {"add_months", {S("2024-01-31 10:00:00"), I(13)}, Date("2025-02-28")},
      {"add_years", {S("2024-02-29"), I(1)}, Date("2025-02-28")},
      {"add_years", {S("2024-02-29"), I(INT64_MAX)}, N()},
      {"add_months", {S("2024-01-31"), S("x")}, N()},
      {"add_days", {S("2024-01-31 23:00:00"), I(1)}, Date("2024-02-01")},
      {"add_days", {S("2024-01-31"), S("2")}, Date("2024-02-02")},
      {"add_days", {S("2024-01-31"), F(1.9)}, Date("2024-02-01")},
      {"add_days", {S("2024-01-31"), F(-1.9)}, Date("2024-01-30")},
      {"add_days", {S("2024-01-31"), B(true)}, N()},
      {"add_days", {S("2024-01-31"), D("1")}, N()},
      {"add_days", {S("2024-01-31")}, N()},
      {"add_days", {S("2024-01-31"), I(INT64_MAX)}, N()},
      {"add_days", {S("2024-01-31"), I(200'000'000)}, N()},
      {"add_hours", {S("2024-01-31 23:30:00"), I(1)}, DT("2024-02-01 00:30:00")},
      {"add_hours", {S("2024-01-31 23:30:00.5"), I(1)}, DT("2024-02-01 00:30:00.500")},
      {"add_minutes", {Date("2024-01-01"), I(-1)}, DT("2023-12-31 23:59:00")},
      {"add_seconds", {S("2024-01-01T00:00:00.000123+05:00"), I(61)}, DT("2024-01-01 00:01:01.000123")},
      {"add_seconds", {S("2024-01-01"), I(INT64_MIN)}, N()},
      {"add_hours", {S("2024-01-01"), I(INT64_MAX / 3600 + 1)}, N()},
  });
}

// The result is the second argument minus the first. diff_days compares calendar dates, so two
// seconds across midnight count as 1 day, whereas diff_hours counts whole elapsed hours and gives
// 0.
TEST(DateFunctions, DifferencesComparisonsAndTimestamps) {
  // Differences are cut toward zero: -89.5 seconds is -1 minute. Timestamps round down instead, so
  // half a second before 1970 is -1 in seconds and -500 in milliseconds.
  expect_cases({
      {"diff_days", {S("2024-01-01 23:59:59"), S("2024-01-02 00:00:01")}, I(1)},
      {"diff_hours", {S("2024-01-01 23:59:59"), S("2024-01-02 00:00:01")}, I(0)},
      {"diff_seconds", {S("2024-01-02 00:00:01"), S("2024-01-01 23:59:59")}, I(-2)},
      {"diff_minutes", {S("2024-01-01 10:00:00"), S("2024-01-01 09:58:30.5")}, I(-1)},
      {"diff_seconds", {S("2024-01-01 10:00:00.9"), S("2024-01-01 10:00:02.1")}, I(1)},
      {"diff_days", {S("2024-03-01"), S("2023-03-01")}, I(-366)},
      {"diff_days", {S("2024-03-01"), I(1)}, N()},
      {"is_before", {S("2024-01-01 10:00:00"), S("2024-01-01 10:00:00.000000001")}, B(true)},
      {"is_after", {S("2024-01-01 10:00:00"), S("2024-01-01 10:00:00")}, B(false)},
      {"is_after", {S("2024-01-02"), S("2024-01-01 23:59:59")}, B(true)},
      {"is_before", {S("2024-01-02"), N()}, N()},
      {"to_unix_timestamp", {S("1970-01-02")}, I(86400)},
      {"to_unix_timestamp", {S("1969-12-31 23:59:59.5")}, I(-1)},
      {"to_unix_timestamp_ms", {S("1970-01-01 00:00:01.2345")}, I(1234)},
      {"to_unix_timestamp_ms", {S("1969-12-31 23:59:59.5")}, I(-500)},
  });
}

// With an empty or absent format, parse_date takes only its default texts, and a time without
// seconds is not one of them. With a format, the time is read and then dropped.
TEST(DateFunctions, ParseDateAndDateFormat) {
  // date_format takes either letter patterns or percent specifiers. Single letters such as Y or D
  // stay as they are, but a lone "a" is the am/pm mark, which is why "Day" becomes "Damy" at
  // midnight. DDD is the day of the year: 31 + 29 + 5 = 065.
  expect_cases({
      {"parse_date", {S("05.03.2024"), S("%d.%m.%Y")}, Date("2024-03-05")},
      {"parse_date", {S("2024-03-05 10:00:00"), S("")}, Date("2024-03-05")},
      {"parse_date", {S("2024-03-05 10:00:00")}, Date("2024-03-05")},
      {"parse_date", {S("2024-03-05 10:00"), S("")}, N()},
      {"parse_date", {S("2024-03-05 10:00"), S("%Y-%m-%d %H:%M")}, Date("2024-03-05")},
      {"parse_date", {S("5 Mar 2024"), S("%d %b %Y")}, Date("2024-03-05")},
      {"parse_date", {S("05.03.2024"), S("%d.%m.%Y %Q")}, N()},
      {"parse_date", {S("nonsense"), S("%Y")}, N()},
      {"date_format", {S("2024-03-05 14:07:09"), S("dd/MM/yyyy HH:mm")}, S("05/03/2024 14:07")},
      {"date_format", {S("2024-03-05 14:07:09"), S("%A")}, S("Tuesday")},
      {"date_format", {S("2024-03-05 14:07:09"), S("hh:mm a")}, S("02:07 pm")},
      {"date_format", {S("2024-03-05 14:07:09.25"), S("YYYY-MM-DDTHH:mm:ss.SSS")}, S("2024-03-05T14:07:09.250")},
      {"date_format", {S("2024-03-05"), S("MMMM MMM DDD YY")}, S("March Mar 065 24")},
      {"date_format", {S("2024-03-05"), S("Y M D H s S Day")}, S("Y M D H s S Damy")},
      {"date_format", {S("2024-03-05"), S("%d %Q")}, N()},
      {"date_format", {S("2024-03-05"), S("100%")}, N()},
      {"date_format", {S("2024-03-05")}, N()},
      {"date_format", {S("not a date"), S("%Y")}, N()},
  });
}

// An offset in the text wins over the zone argument, yet the zone must still exist, or the result
// is null. Without either, to_utc takes the time as UTC. to_timezone also reads plain texts as UTC
// but requires a zone.
TEST(DateFunctions, TimeZones) {
  // Zone names are trimmed and case-sensitive. A local time skipped by the clock change gives
  // null; a repeated one takes the earlier instant, so 02:30 on October 27 is read at +02:00 and
  // becomes 00:30 UTC. Tokyo is nine hours ahead, which pushes the last row past the end of year
  // 262142.
  expect_cases({
      {"to_utc", {S("2024-07-01 12:00:00"), S("Europe/Rome")}, DT("2024-07-01T10:00:00+00:00")},
      {"to_utc", {S("2024-07-01 12:00:00"), S(" Europe/Rome ")}, DT("2024-07-01T10:00:00+00:00")},
      {"to_utc", {S("2024-07-01 12:00:00"), S("europe/rome")}, N()},
      {"to_utc", {S("2024-07-01 12:00:00"), S("posix/Europe/Rome")}, N()},
      {"to_utc", {S("2024-07-01 12:00:00"), S("right/Europe/Rome")}, N()},
      {"to_utc", {S("2024-07-01 12:00:00"), S("posixrules")}, N()},
      {"to_utc", {S("2024-07-01T12:00:00+02:00"), S("Asia/Tokyo")}, DT("2024-07-01T10:00:00+00:00")},
      {"to_utc", {S("2024-07-01T12:00:00+02:00")}, DT("2024-07-01T10:00:00+00:00")},
      {"to_utc", {S("2024-07-01T12:00:00+02:00"), S("Nowhere/City")}, N()},
      {"to_utc", {S("2024-07-01 12:00:00.125")}, DT("2024-07-01T12:00:00.125+00:00")},
      {"to_utc", {Date("2024-07-01"), N()}, DT("2024-07-01T00:00:00+00:00")},
      {"to_utc", {S("2024-01-15 09:00:00"), S("US/Pacific")}, DT("2024-01-15T17:00:00+00:00")},
      // Clocks go forward at 02:00 in Rome on 2024-03-31 and back at 03:00 on 2024-10-27.
      {"to_utc", {S("2024-03-31 02:30:00"), S("Europe/Rome")}, N()},
      {"to_utc", {S("2024-10-27 02:30:00"), S("Europe/Rome")}, DT("2024-10-27T00:30:00+00:00")},
      {"to_utc", {I(20240701), S("UTC")}, N()},
      {"to_timezone", {S("2024-07-01 10:00:00"), S("America/New_York")}, DT("2024-07-01T06:00:00-04:00")},
      {"to_timezone", {S("2024-01-15T12:00:00Z"), S("Europe/Rome")}, DT("2024-01-15T13:00:00+01:00")},
      {"to_timezone", {S("2024-01-15T12:00:00Z"), S("Asia/Kathmandu")}, DT("2024-01-15T17:45:00+05:45")},
      {"to_timezone", {S("2024-07-01 10:00:00")}, N()},
      {"to_timezone", {S("2024-07-01 10:00:00"), S("")}, N()},
      {"to_timezone", {S("2024-07-01 10:00:00"), S("Mars/Base")}, N()},
      {"to_timezone", {S("262142-12-31 23:00:00"), S("Asia/Tokyo")}, N()},
  });
}

// The empty optional is what lets a caller tell "not handled here" from a handled call whose
// result is null. Names match by exact case, so YEAR is not year.
TEST(DateFunctions, UnknownNamesAreLeftToTheCoreLibrary) {
  std::vector<plan::Value> args{S("2024-03-05")};
  EXPECT_FALSE(call_extended_function("weekday", args));
  EXPECT_FALSE(call_extended_function("YEAR", args));
  EXPECT_FALSE(call_extended_function("", args));
}

}  // namespace
}  // namespace velmora::expr::testing
