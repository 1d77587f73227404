// Date and time functions of the extended library. Dates and times travel as text, so each
// function reads its argument into a LocalDateTime, computes on the calendar and writes text.
#include <array>
#include <utility>

#include "base/datetime.h"
#include "base/text.h"
#include "expr/functions_readers.h"

namespace velmora::expr {

namespace {

using datetime::LocalDateTime;
using plan::Value;

// Common frame of the one-argument functions: an argument that cannot be read as a date or time
// gives Null, and f runs on a valid value alone.
template <class F>
Value with_datetime(Args args, F&& f) {
  auto t = datetime_arg(args, 0);
  if (!t) return Value::null();
  return f(*t);
}

Value fn_year(Args a) {
  return with_datetime(a, [](const LocalDateTime& t) { return Value::integer(t.date().year); });
}
Value fn_month(Args a) {
  return with_datetime(a, [](const LocalDateTime& t) { return Value::integer(t.date().month); });
}
Value fn_day(Args a) {
  return with_datetime(a, [](const LocalDateTime& t) { return Value::integer(t.date().day); });
}
Value fn_hour(Args a) {
  return with_datetime(a, [](const LocalDateTime& t) { return Value::integer(t.hour()); });
}
Value fn_minute(Args a) {
  return with_datetime(a, [](const LocalDateTime& t) { return Value::integer(t.minute()); });
}
Value fn_second(Args a) {
  return with_datetime(a, [](const LocalDateTime& t) { return Value::integer(t.second()); });
}
Value fn_quarter(Args a) {
  // Integer division groups the months by three: March gives 2 / 3 + 1 = 1, April 3 / 3 + 1 = 2,
  // December 11 / 3 + 1 = 4.
  return with_datetime(a, [](const LocalDateTime& t) { return Value::integer((t.date().month - 1) / 3 + 1); });
}
Value fn_day_of_week(Args a) {
  return with_datetime(a, [](const LocalDateTime& t) { return Value::integer(t.day_of_week()); });
}
Value fn_is_weekend(Args a) {
  return with_datetime(a, [](const LocalDateTime& t) {
    int wd = t.day_of_week();
    // Days 0 and 6 are the two ends of a week counted from Sunday.
    return Value::boolean(wd == 0 || wd == 6);
  });
}

// Writes the date alone, so whatever time of day t carries is dropped.
Value date_value(const LocalDateTime& t) { return Value::date(datetime::write_date(t)); }

Value fn_start_of_month(Args a) {
  return with_datetime(a, [](const LocalDateTime& t) {
    auto d = t.date();
    // The two zeros are the time of day and the nanoseconds, so the value is midnight on the
    // first.
    return date_value(LocalDateTime{datetime::days_from_civil(d.year, d.month, 1), 0, 0});
  });
}
Value fn_end_of_month(Args a) {
  return with_datetime(a, [](const LocalDateTime& t) {
    auto d = t.date();
    // The length depends on the year too: any day in February 2024 gives 2024-02-29, in February
    // 2023 it gives 2023-02-28.
    int last = datetime::days_in_month(d.year, d.month);
    return date_value(LocalDateTime{datetime::days_from_civil(d.year, d.month, last), 0, 0});
  });
}
Value fn_start_of_year(Args a) {
  return with_datetime(a, [](const LocalDateTime& t) {
    return date_value(LocalDateTime{datetime::days_from_civil(t.date().year, 1, 1), 0, 0});
  });
}

// dt(args[0]) moved by args[1] x unit seconds; nullopt on a bad argument, an overflowing
// amount or a result outside the calendar.
std::optional<LocalDateTime> shifted_by_seconds(Args args, std::int64_t unit) {
  auto t = datetime_arg(args, 0);
  auto n = integer_arg(args, 1);
  if (!t || !n) return std::nullopt;
  std::int64_t seconds = 0;
  // Amounts come from the expression and can be arbitrarily large. 10^15 days times 86400 exceeds
  // the int64 range, and the check turns that into nullopt where plain multiplication would be
  // undefined.
  if (__builtin_mul_overflow(*n, unit, &seconds)) return std::nullopt;
  return datetime::add_seconds(*t, seconds);
}

// The result is a date even when the argument has a time: 2024-01-31 23:30 plus 1 gives
// 2024-02-01.
Value fn_add_days(Args a) {
  auto r = shifted_by_seconds(a, datetime::kSecondsPerDay);
  return r ? date_value(*r) : Value::null();
}

// Keeps the time of day, unlike fn_add_days: 2024-01-31 23:30 plus one hour gives 2024-02-01
// 00:30. Unit is a template parameter so that each instance is a plain function that fits the
// table.
template <std::int64_t Unit>
Value add_time(Args a) {
  auto r = shifted_by_seconds(a, Unit);
  return r ? Value::date_time(datetime::write_plain(*r)) : Value::null();
}

// Months differ in length, so they go through calendar arithmetic and not through
// shifted_by_seconds. factor is the number of months in one step of args[1]; the product is
// checked for overflow, and the result is written as a date without its time.
Value shifted_by_months(Args args, std::int64_t factor) {
  auto t = datetime_arg(args, 0);
  auto n = integer_arg(args, 1);
  if (!t || !n) return Value::null();
  std::int64_t months = 0;
  if (__builtin_mul_overflow(*n, factor, &months)) return Value::null();
  auto r = datetime::add_months(*t, months);
  return r ? date_value(*r) : Value::null();
}

Value fn_add_months(Args a) { return shifted_by_months(a, 1); }
// Years are counted as twelve months each, so 2 years become 24 months.
Value fn_add_years(Args a) { return shifted_by_months(a, 12); }

// Null if either argument cannot be read. x is the first argument and y the second, an order the
// difference functions depend on.
template <class F>
Value with_two_datetimes(Args args, F&& f) {
  auto x = datetime_arg(args, 0);
  auto y = datetime_arg(args, 1);
  if (!x || !y) return Value::null();
  return f(*x, *y);
}

// Counts calendar days from the first to the second argument, ignoring the time of day. From 23:59
// to 00:01 the next day is 1 day, although diff_hours gives 0 for the same pair. The result is
// negative when the second date is earlier.
Value fn_diff_days(Args a) {
  return with_two_datetimes(a, [](const LocalDateTime& x, const LocalDateTime& y) {
    return Value::integer(y.days - x.days);
  });
}

// Whole units only: the division truncates toward zero, so 5399 seconds are 1 hour and -5399
// seconds are -1 hour.
template <std::int64_t Unit>
Value diff_time(Args a) {
  return with_two_datetimes(a, [](const LocalDateTime& x, const LocalDateTime& y) {
    return Value::integer(datetime::diff_seconds(x, y) / Unit);
  });
}

// Strict comparison, so two equal times give false here and in fn_is_after.
Value fn_is_before(Args a) {
  return with_two_datetimes(a, [](const LocalDateTime& x, const LocalDateTime& y) { return Value::boolean(x < y); });
}
Value fn_is_after(Args a) {
  return with_two_datetimes(a, [](const LocalDateTime& x, const LocalDateTime& y) { return Value::boolean(x > y); });
}

// No zone is applied: the clock reading is counted as if it were UTC.
Value fn_to_unix_timestamp(Args a) {
  return with_datetime(a, [](const LocalDateTime& t) { return Value::integer(t.epoch_seconds()); });
}
Value fn_to_unix_timestamp_ms(Args a) {
  return with_datetime(a, [](const LocalDateTime& t) {
    // Part milliseconds are cut off: 5 seconds and 250,999,999 nanoseconds give 5250.
    return Value::integer(t.epoch_seconds() * 1000 + t.nanosecond / 1'000'000);
  });
}

Value fn_parse_date(Args a) {
  TextArg s(a, 0);
  TextArg fmt(a, 1);
  // Without a format the general reader decides, and the result is a date even when the text
  // includes a time.
  if (fmt.view().empty()) {
    auto t = datetime::parse_datetime_text(s);
    return t ? date_value(*t) : Value::null();
  }
  // The date reader goes first, so a format it accepts yields a plain date. The date-time reader
  // gets what the first one rejected, and its result keeps the time.
  if (auto d = datetime::parse_date_with_format(s, fmt)) return date_value(*d);
  if (auto t = datetime::parse_datetime_with_format(s, fmt)) return Value::date_time(datetime::write_plain(*t));
  return Value::null();
}

// The pattern tokens of date_format, applied in this order to formats without a "%".
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kFormatTokens = {{
    {"YYYY", "%Y"}, {"yyyy", "%Y"}, {"MMMM", "%B"}, {"MMM", "%b"}, {"MM", "%m"}, {"DDD", "%j"},
    {"DD", "%d"},   {"dd", "%d"},   {"HH", "%H"},   {"hh", "%I"},  {"mm", "%M"}, {"ss", "%S"},
    {"SSS", "%3f"}, {"A", "%p"},    {"a", "%P"},    {"YY", "%y"},
}};

// Replaces from left to right without searching the inserted text again. from must not be empty:
// it would match at the same position forever.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(text, pos);
  return out;
}

Value fn_date_format(Args a) {
  // A missing format gives Null; there is no default layout.
  if (a.size() < 2) return Value::null();
  auto t = datetime_arg(a, 0);
  if (!t) return Value::null();
  TextArg fmt_arg(a, 1);
  std::string fmt(fmt_arg.view());
  // A single "%" marks the format as already written in codes, and then no token in it is
  // translated.
  if (fmt.find('%') == std::string::npos) {
    // Each pass works on the output of the one before, so longer tokens must precede their
    // prefixes: with MM ahead of MMMM, a month name would become "%m%m". None of the codes
    // contains a later token. yyyy-MM-dd passes through %Y-MM-dd and %Y-%m-dd to %Y-%m-%d.
    for (const auto& [token, code] : kFormatTokens) fmt = replace_all(fmt, token, code);
  }
  // A format with a code the writer does not know gives Null rather than half a text.
  auto text = datetime::format(*t, fmt);
  return text ? Value::string(std::move(*text)) : Value::null();
}

// A point in time independent of any zone; offsets are applied on reading and writing.
struct Instant {
  std::int64_t utc_seconds;
  std::int32_t nanosecond;
};

// The instant of v: RFC 3339 text by its own offset, any other accepted text as local time
// of zone. Gaps give none; a repeated local time its earlier instant.
std::optional<Instant> instant_of(const Value& v, std::string_view zone) {
  const std::string* raw = v.text_payload();
  if (raw == nullptr) return std::nullopt;
  std::string_view s = text::trim(*raw);
  // Tried first so that an offset in the text wins over zone. 12:00 at +02:00 is 12:00 less 7200
  // seconds, that is 10:00 UTC.
  if (auto r = datetime::parse_rfc3339(s)) {
    return Instant{r->local.epoch_seconds() - r->offset_seconds, r->local.nanosecond};
  }
  auto local = datetime::parse_datetime_text(s);
  if (!local) return std::nullopt;
  auto resolved = datetime::resolve_local(zone, *local);
  if (!resolved || resolved->kind == datetime::LocalKind::Skipped) return std::nullopt;
  // The zone lookup deals in whole seconds, so the fraction is carried over from the text.
  return Instant{resolved->utc_seconds, local->nanosecond};
}

// Reverses the subtraction in instant_of: 10:00 UTC with offset 7200 is written as 12:00 with
// +02:00. Null if the shifted time falls outside the calendar.
Value rfc3339_value(const Instant& instant, std::int32_t offset) {
  auto local = datetime::from_epoch_seconds(instant.utc_seconds + offset, instant.nanosecond);
  if (!local) return Value::null();
  return Value::date_time(datetime::write_rfc3339(*local, offset));
}

Value fn_to_utc(Args a) {
  // An owning string, because the TextArg below ends with its block and a view into it would
  // dangle.
  std::string zone = "UTC";
  if (!arg(a, 1).is_null()) {
    TextArg z(a, 1);
    zone = text::trim(z.view());
    // An unknown zone gives Null even when the text carries its own offset.
    if (!datetime::is_known_zone(zone)) return Value::null();
  }
  auto instant = instant_of(arg(a, 0), zone);
  return instant ? rfc3339_value(*instant, 0) : Value::null();
}

// The zone is required here and names the target. Text without an offset is taken as UTC, not as
// local time of that zone.
Value fn_to_timezone(Args a) {
  TextArg z(a, 1);
  std::string_view zone = text::trim(z.view());
  if (!datetime::is_known_zone(zone)) return Value::null();
  auto instant = instant_of(arg(a, 0), "UTC");
  if (!instant) return Value::null();
  // The offset is looked up for this very instant, since a zone with daylight saving has different
  // offsets over the year.
  auto offset = datetime::zone_offset_at(zone, instant->utc_seconds);
  return offset ? rfc3339_value(*instant, *offset) : Value::null();
}

// Names are in lower case because call_extended_function looks up lower-case names.
constexpr ExtendedEntry kDateTimeFunctions[] = {
    {"year", fn_year},
    {"month", fn_month},
    {"day", fn_day},
    {"hour", fn_hour},
    {"minute", fn_minute},
    {"second", fn_second},
    {"quarter", fn_quarter},
    {"day_of_week", fn_day_of_week},
    {"is_weekend", fn_is_weekend},
    {"start_of_month", fn_start_of_month},
    {"end_of_month", fn_end_of_month},
    {"start_of_year", fn_start_of_year},
    {"add_days", fn_add_days},
    {"add_months", fn_add_months},
    {"add_years", fn_add_years},
    {"add_hours", add_time<3600>},
    {"add_minutes", add_time<60>},
    {"add_seconds", add_time<1>},
    {"diff_days", fn_diff_days},
    {"diff_hours", diff_time<3600>},
    {"diff_minutes", diff_time<60>},
    {"diff_seconds", diff_time<1>},
    {"is_before", fn_is_before},
    {"is_after", fn_is_after},
    {"to_unix_timestamp", fn_to_unix_timestamp},
    {"to_unix_timestamp_ms", fn_to_unix_timestamp_ms},
    {"parse_date", fn_parse_date},
    {"date_format", fn_date_format},
    {"to_utc", fn_to_utc},
    {"to_timezone", fn_to_timezone},
};

}  // namespace

// The span refers to a static array, so it stays valid for the life of the program.
std::span<const ExtendedEntry> datetime_functions() { return kDateTimeFunctions; }

}  // namespace velmora::expr
