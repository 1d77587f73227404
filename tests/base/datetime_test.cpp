/*
 * Checks the calendar arithmetic, the written and parsed text forms, the format codes and the zone
 * lookup of date-times that carry no zone themselves. Most tests walk a table of cases and build
 * their inputs with at, which fails the test when a row names an impossible date. A refused result
 * is flattened to the word "none", so one string comparison covers both success and refusal. The
 * zone tests state expected instants as UTC date-times and compare them through epoch_seconds,
 * which keeps the tables readable.
 */
#include "base/datetime.h"

#include <gtest/gtest.h>

namespace velmora::datetime {
namespace {

// No written date-time can equal "none", so a table can hold refusals beside results in a single
// string column.
std::string plain_or_none(const std::optional<LocalDateTime>& t) {
  return t ? write_plain(*t) : "none";
}

// ASSERT_TRUE needs a function returning void, so a bad date is only recorded here and a default
// value goes back to the caller. Failures reported after this one may be mere consequences of it.
LocalDateTime at(std::int64_t y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ns = 0) {
  auto t = make_local(y, mo, d, h, mi, s, ns);
  EXPECT_TRUE(t.has_value()) << y << "-" << mo << "-" << d;
  return t.value_or(LocalDateTime{});
}

TEST(DateTimeCivil, KnownDaysAndRoundTripAcrossTheWholeCalendar) {
  // Day 0 is 1970-01-01. The next value can be checked by hand: 30 years of 365 days plus 7 leap
  // days give 10957 for 2000-01-01, and 31 + 29 more days reach 11017 for 1 March.
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(0, 3, 1), -719468);
  // The days sit where conversions tend to slip: both ends of the calendar, -719469 (29 February
  // of year 0, the day before the 1 March checked above), either side of day 0, and day 59, which
  // is 1970-03-01 in a year without a leap day.
  for (std::int64_t day : {min_day(), min_day() + 1, std::int64_t{-719469}, std::int64_t{-1},
                           std::int64_t{0}, std::int64_t{59}, max_day() - 1, max_day()}) {
    CivilDate c = civil_from_days(day);
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), day);
  }
  EXPECT_EQ(civil_from_days(min_day()).year, kMinYear);
  CivilDate last = civil_from_days(max_day());
  EXPECT_EQ(last.year, kMaxYear);
  EXPECT_EQ(last.month, 12);
  EXPECT_EQ(last.day, 31);
  // Leap rules, negative years included (year 0 and -400 are leap years).
  EXPECT_TRUE(is_leap_year(2000));
  // Divisible by 100 but not by 400, so not a leap year; -100 below follows the same rule, which
  // must hold for negative remainders too.
  EXPECT_FALSE(is_leap_year(1900));
  EXPECT_TRUE(is_leap_year(0));
  EXPECT_TRUE(is_leap_year(-400));
  EXPECT_FALSE(is_leap_year(-100));
  EXPECT_TRUE(is_leap_year(-4));
  EXPECT_EQ(days_in_month(2023, 2), 28);
  EXPECT_EQ(days_in_month(2024, 2), 29);
}

TEST(DateTimeFields, WeekdayOrdinalAndLimits) {
  EXPECT_EQ(at(2024, 3, 3).day_of_week(), 0);  // a Sunday
  // Weekdays count from Sunday as 0, so Thursday 1970-01-01 is 4. The next date is day -4, and (-4
  // + 4) mod 7 gives Sunday again.
  EXPECT_EQ(at(1970, 1, 1).day_of_week(), 4);
  EXPECT_EQ(at(1969, 12, 28).day_of_week(), 0);
  EXPECT_EQ(at(2024, 12, 31).day_of_year(), 366);
  // Fields out of range are refused and not carried over: 29 February 2023 does not become 1
  // March, hour 24 does not become the next day, and second 60 is no leap second.
  EXPECT_FALSE(make_local(kMaxYear + 1, 1, 1));
  EXPECT_FALSE(make_local(kMinYear - 1, 12, 31));
  EXPECT_FALSE(make_local(2023, 2, 29));
  EXPECT_FALSE(make_local(2024, 1, 1, 24));
  EXPECT_FALSE(make_local(2024, 1, 1, 0, 0, 60));
}

TEST(DateTimeArithmetic, MonthsCutTheDaySecondsStayInTheCalendar) {
  struct Case {
    LocalDateTime from;
    std::int64_t months;
    std::string expected;
  };
  // A day the target month lacks is cut to that month's last day. Going back 25 months from
  // January 2024 is two years to January 2022 and one more month to December 2021. The two INT64
  // rows require a refusal even where adding the count to a month number could overflow.
  for (const Case& c : std::vector<Case>{
           {at(2024, 1, 31), 1, "2024-02-29"},
           {at(2024, 3, 31), -1, "2024-02-29"},
           {at(2024, 2, 29), 12, "2025-02-28"},
           {at(2024, 1, 15), -25, "2021-12-15"},
           {at(kMaxYear, 12, 1), 1, "none"},
           {at(kMinYear, 1, 1), -1, "none"},
           {at(2024, 1, 1), INT64_MAX, "none"},
           {at(2024, 1, 1), INT64_MIN, "none"},
       }) {
    auto r = add_months(c.from, c.months);
    EXPECT_EQ(r ? write_date(*r) : "none", c.expected) << c.months;
  }
  // Whole seconds leave the fraction alone: 23:30:00.5 plus an hour crosses both midnight and the
  // end of the month and still ends in .500.
  EXPECT_EQ(plain_or_none(add_seconds(at(2024, 1, 31, 23, 30, 0, 500'000'000), 3600)),
            "2024-02-01 00:30:00.500");
  EXPECT_EQ(plain_or_none(add_seconds(at(1970, 1, 1), -1)), "1969-12-31 23:59:59");
  EXPECT_EQ(plain_or_none(add_seconds(at(kMaxYear, 12, 31, 23, 59, 59), 1)), "none");
  EXPECT_EQ(plain_or_none(add_seconds(at(2024, 1, 1), INT64_MAX)), "none");
  EXPECT_EQ(plain_or_none(add_seconds(at(2024, 1, 1), INT64_MIN)), "none");

  // The result is second minus first, cut toward zero and not rounded down: 0.9 s to 2.1 s is 1.2,
  // giving 1, and the reverse is -1.2, giving -1. In the third case the second field changes, yet
  // only 0.2 s have passed, so the answer is 0.
  EXPECT_EQ(diff_seconds(at(2024, 1, 1, 0, 0, 0, 900'000'000), at(2024, 1, 1, 0, 0, 2, 100'000'000)), 1);
  EXPECT_EQ(diff_seconds(at(2024, 1, 1, 0, 0, 2, 100'000'000), at(2024, 1, 1, 0, 0, 0, 900'000'000)), -1);
  EXPECT_EQ(diff_seconds(at(2024, 1, 1, 0, 0, 0, 900'000'000), at(2024, 1, 1, 0, 0, 1, 100'000'000)), 0);
  EXPECT_EQ(diff_seconds(at(kMinYear, 1, 1), at(kMaxYear, 12, 31)),
            (max_day() - min_day()) * kSecondsPerDay);
}

TEST(DateTimeTextForms, WrittenForms) {
  EXPECT_EQ(write_date(at(2024, 3, 5, 10)), "2024-03-05");
  // Years of more than four digits get a plus sign, and negative years a minus sign before four
  // padded digits.
  EXPECT_EQ(write_date(at(12345, 1, 2)), "+12345-01-02");
  EXPECT_EQ(write_date(at(-44, 3, 15)), "-0044-03-15");
  EXPECT_EQ(write_plain(at(2024, 3, 5, 14, 7, 9)), "2024-03-05 14:07:09");
  // The fraction takes three, six or nine digits, the shortest of these that loses nothing; a zero
  // fraction is left out with its dot.
  EXPECT_EQ(write_plain(at(2024, 3, 5, 14, 7, 9, 250'000'000)), "2024-03-05 14:07:09.250");
  EXPECT_EQ(write_plain(at(2024, 3, 5, 14, 7, 9, 250'001'000)), "2024-03-05 14:07:09.250001");
  EXPECT_EQ(write_plain(at(2024, 3, 5, 14, 7, 9, 1)), "2024-03-05 14:07:09.000000001");
  // The offset is only appended and does not move the clock: 13:00 stays 13:00 beside +01:00. A
  // zero offset is written +00:00, not Z.
  EXPECT_EQ(write_rfc3339(at(2024, 1, 15, 13), 3600), "2024-01-15T13:00:00+01:00");
  EXPECT_EQ(write_rfc3339(at(2024, 1, 15, 13), 0), "2024-01-15T13:00:00+00:00");
  EXPECT_EQ(write_rfc3339(at(2024, 1, 15, 13), -(9 * 3600 + 30 * 60)), "2024-01-15T13:00:00-09:30");
}

TEST(DateTimeFormat, EveryCode) {
  LocalDateTime t = at(2024, 3, 5, 14, 7, 9, 250'000'000);
  struct Case {
    std::string fmt;
    std::string expected;
  };
  // %.f brings its own dot while %3f writes bare digits. 5 March 2024 is day 31 + 29 + 5 = 65,
  // padded to 065. One unknown code or a lone % at the end refuses the whole format, so no partly
  // written text comes back.
  for (const Case& c : std::vector<Case>{
           {"%Y-%m-%d %H:%M:%S", "2024-03-05 14:07:09"},
           {"%y|%B|%b|%j|%A", "24|March|Mar|065|Tuesday"},
           {"%I:%M %p %P", "02:07 PM pm"},
           {"%S%.f|%3f|%%", "09.250|250|%"},
           {"literal text", "literal text"},
           {"%Q", "none"},
           {"trailing %", "none"},
           {"%.x", "none"},
       }) {
    EXPECT_EQ(format(t, c.fmt).value_or("none"), c.expected) << c.fmt;
  }
  // Midnight is 12 AM on the twelve-hour clock. With a zero fraction %.f writes nothing at all,
  // whereas %3f still writes 000.
  EXPECT_EQ(format(at(2024, 3, 5), "%I %p %.f|%3f").value_or("none"), "12 AM |000");
  EXPECT_EQ(format(at(2024, 3, 5, 12), "%I %P").value_or("none"), "12 pm");
  // The two-digit year is never negative: -1 modulo 100 is taken as 99.
  EXPECT_EQ(format(at(-1, 1, 1), "%y").value_or("none"), "99");
}

TEST(DateTimeParseWithFormat, DatesAndDateTimes) {
  struct Case {
    std::string text;
    std::string fmt;
    std::string date;      // parse_date_with_format, as a plain text
    // Needs a time of day as well as a date, so formats without an hour give "none". Seconds may
    // be missing and then count as zero.
    std::string datetime;  // parse_datetime_with_format
  };
  for (const Case& c : std::vector<Case>{
           {"05.03.2024", "%d.%m.%Y", "2024-03-05 00:00:00", "none"},
           {"2024-03-05 10:20", "%Y-%m-%d %H:%M", "2024-03-05 00:00:00", "2024-03-05 10:20:00"},
           {"20240305", "%Y%m%d", "2024-03-05 00:00:00", "none"},
           {"5 march 24", "%d %B %y", "2024-03-05 00:00:00", "none"},
           {"Tuesday 2024-065", "%A %Y-%j", "2024-03-05 00:00:00", "none"},
           {"Monday 2024-065", "%A %Y-%j", "none", "none"},
           {"2024-03-05 02:07:09.123 pm", "%Y-%m-%d %I:%M:%S.%3f %P", "2024-03-05 00:00:00",
            "2024-03-05 14:07:09.123"},
           {"2024-03-05 12:00 AM", "%Y-%m-%d %I:%M %p", "2024-03-05 00:00:00", "2024-03-05 00:00:00"},
           {"2024-03-05 02:07", "%Y-%m-%d %I:%M", "2024-03-05 00:00:00", "none"},
           {"2024-03-05 13:07 PM", "%Y-%m-%d %I:%M %p", "none", "none"},
           {"2024-02-30", "%Y-%m-%d", "none", "none"},
           {"2024-03-05 25:00", "%Y-%m-%d %H:%M", "none", "none"},
           {"2024-03-05x", "%Y-%m-%d", "none", "none"},
           {"2024-03", "%Y-%m", "none", "none"},
           {"10:20", "%H:%M", "none", "none"},
           {"2024-03-05 %", "%Y-%m-%d %%", "2024-03-05 00:00:00", "none"},
           {"2024-03-05", "%Y-%m-%d %Q", "none", "none"},
           {"+12345-01-01", "%Y-%m-%d", "+12345-01-01 00:00:00", "none"},
           {"999999-01-01", "%Y-%m-%d", "none", "none"},
       }) {
    EXPECT_EQ(plain_or_none(parse_date_with_format(c.text, c.fmt)), c.date) << c.text << " | " << c.fmt;
    EXPECT_EQ(plain_or_none(parse_datetime_with_format(c.text, c.fmt)), c.datetime)
        << c.text << " | " << c.fmt;
  }
}

TEST(DateTimeParseText, AcceptedFormsInOrder) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Order decides where a text fits two forms: 03/04/2024 is read day first as 3 April, and only a
  // text such as 04/13/2024, which has no thirteenth month, falls back to month first. An offset
  // is checked but then dropped, so 10:00+02:00 keeps its clock reading of 10:00. Digits past the
  // ninth of a fraction are cut, not rounded.
  for (const Case& c : std::vector<Case>{
           {"2024-02-29 13:45:00.250", "2024-02-29 13:45:00.250"},
           {"  2024-02-29T13:45:00  ", "2024-02-29 13:45:00"},
           {"2024-02-29 13:45:00.123456789123", "2024-02-29 13:45:00.123456789"},
           {"01/02/2024 10:11:12", "2024-02-01 10:11:12"},
           {"2024-03-01T10:00:00+02:00", "2024-03-01 10:00:00"},
           {"2024-03-01t10:00:00.5Z", "2024-03-01 10:00:00.500"},
           {"2024-03-01 10:00:00-23:59", "2024-03-01 10:00:00"},
           {"2024-03-01T10:00:00+24:00", "none"},
           {"2024-03-05", "2024-03-05 00:00:00"},
           {"03/04/2024", "2024-04-03 00:00:00"},
           {"13/04/2024", "2024-04-13 00:00:00"},
           {"04/13/2024", "2024-04-13 00:00:00"},
           {"2024/04/13", "2024-04-13 00:00:00"},
           {"2024-03-05 10:00", "none"},
           {"", "none"},
           {" \t ", "none"},
           {"tomorrow", "none"},
           {"2024-13-01", "none"},
       }) {
    EXPECT_EQ(plain_or_none(parse_datetime_text(c.text)), c.expected) << c.text;
  }
  auto r = parse_rfc3339("2024-03-01T10:00:00-05:30");
  ASSERT_TRUE(r);
  // The minus sign covers the minutes as well as the hours: -05:30 is -19800 seconds, not -5 hours
  // plus 30 minutes.
  EXPECT_EQ(r->offset_seconds, -(5 * 3600 + 30 * 60));
  EXPECT_FALSE(parse_rfc3339("2024-03-01T10:00:00"));
  EXPECT_FALSE(parse_rfc3339("2024-03-01T10:00:00+0200"));
}

TEST(DateTimeZones, NamesGapsAndOverlaps) {
  EXPECT_TRUE(is_known_zone("Europe/Rome"));
  EXPECT_TRUE(is_known_zone("US/Pacific"));
  EXPECT_TRUE(is_known_zone("UTC"));
  EXPECT_TRUE(is_known_zone("Africa/Abidjan"));
  EXPECT_TRUE(is_known_zone("Zulu"));
  // These are names in the wrong case, files that may lie among the zone files without being
  // zones, and paths that climb out of the folder. All three functions must refuse them alike.
  for (std::string_view refused : {"europe/rome", "posix/Europe/Rome", "right/Europe/Rome",
                                   "posixrules", "localtime", "zone.tab", "", "Europe/../UTC",
                                   "/etc/localtime", "Mars/Olympus"}) {
    EXPECT_FALSE(is_known_zone(refused)) << refused;
    EXPECT_FALSE(resolve_local(refused, at(2024, 1, 1))) << refused;
    EXPECT_FALSE(zone_offset_at(refused, 0)) << refused;
  }

  // Rome skips 2024-03-31 02:30 and repeats 2024-10-27 02:30; past the transitions listed in
  // the zone files New York skips 2045-03-12 02:30 and repeats 2045-11-05 01:30.
  struct Local {
    std::string_view zone;
    LocalDateTime local;
    LocalKind kind;
    // For a repeated local time this is the earlier instant: Rome's 02:30 on 27 October 2024 is
    // first read at +02:00, hence 00:30 UTC and not 01:30. A skipped time has no instant, so its
    // rows leave this at the default and it is not compared.
    LocalDateTime utc;
  };
  for (const Local& c : std::vector<Local>{
           {"Europe/Rome", at(2024, 7, 1, 12), LocalKind::Unique, at(2024, 7, 1, 10)},
           {"Europe/Rome", at(2024, 3, 31, 2, 30), LocalKind::Skipped, {}},
           {"Europe/Rome", at(2024, 10, 27, 2, 30), LocalKind::Repeated, at(2024, 10, 27, 0, 30)},
           {"America/New_York", at(2045, 7, 1, 8), LocalKind::Unique, at(2045, 7, 1, 12)},
           {"America/New_York", at(2045, 3, 12, 2, 30), LocalKind::Skipped, {}},
           {"America/New_York", at(2045, 11, 5, 1, 30), LocalKind::Repeated, at(2045, 11, 5, 5, 30)},
           {"UTC", at(2045, 11, 5, 1, 30), LocalKind::Unique, at(2045, 11, 5, 1, 30)},
       }) {
    auto r = resolve_local(c.zone, c.local);
    ASSERT_TRUE(r) << c.zone << " " << write_plain(c.local);
    EXPECT_EQ(r->kind, c.kind) << c.zone << " " << write_plain(c.local);
    if (c.kind != LocalKind::Skipped) EXPECT_EQ(r->utc_seconds, c.utc.epoch_seconds()) << c.zone;
  }

  // Past the transitions listed in the zone files (2037), the zone's closing rule applies.
  struct Offset {
    std::string_view zone;
    LocalDateTime utc;
    std::int32_t offset;
  };
  // The two rows for 14 March 2100 stand one second apart around the change: 07:00 UTC is 02:00 at
  // -5 hours, the moment New York moves to -4. Sydney has its larger offset in January, so a rule
  // whose summer spans the new year is covered too.
  for (const Offset& c : std::vector<Offset>{
           {"America/New_York", at(2024, 7, 1, 10), -4 * 3600},
           {"America/New_York", at(2024, 1, 1, 10), -5 * 3600},
           {"Asia/Kolkata", at(1970, 1, 1), 5 * 3600 + 30 * 60},
           {"America/New_York", at(2045, 7, 1, 12), -4 * 3600},
           {"America/New_York", at(2045, 12, 1, 12), -5 * 3600},
           {"America/New_York", at(2100, 3, 14, 6, 59, 59), -5 * 3600},
           {"America/New_York", at(2100, 3, 14, 7), -4 * 3600},
           {"Australia/Sydney", at(2045, 1, 15), 11 * 3600},
           {"Australia/Sydney", at(2045, 7, 15), 10 * 3600},
           {"Europe/Rome", at(200000, 8, 1), 2 * 3600},
           {"Asia/Tokyo", at(2045, 7, 1), 9 * 3600},
       }) {
    EXPECT_EQ(zone_offset_at(c.zone, c.utc.epoch_seconds()), c.offset) << c.zone << " " << write_plain(c.utc);
  }
  // Instants far outside the range of the zone files still get an offset.
  EXPECT_TRUE(zone_offset_at("Europe/Rome", at(kMaxYear, 12, 31).epoch_seconds()));
  EXPECT_TRUE(zone_offset_at("Europe/Rome", at(kMinYear, 1, 1).epoch_seconds()));
  EXPECT_TRUE(resolve_local("Europe/Rome", at(kMaxYear, 12, 31, 23, 59, 59)));
  // Rome lies east of Greenwich, so the instant of this first local midnight falls before the
  // calendar's first day in UTC. An answer is still required.
  EXPECT_TRUE(resolve_local("Europe/Rome", at(kMinYear, 1, 1)));
}

}  // namespace
}  // namespace velmora::datetime
