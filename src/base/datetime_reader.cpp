// The strftime-style reader, RFC 3339 and the accepted date/time texts.
#include "base/datetime.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/datetime_detail.h"
#include "base/text.h"

namespace velmora::datetime {

using detail::floor_mod;
using detail::is_digit;
using detail::kMonthNames;
using detail::kWeekdayNames;

namespace {

// The blanks that read_fields treats as interchangeable. The set is fixed here, so the locale has
// no say in it.
bool is_ascii_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Fields collected by the format reader before they are resolved into a date or date-time.
struct Fields {
  std::optional<std::int64_t> year;
  std::optional<int> year2;  // %y
  std::optional<int> month;
  std::optional<int> day;
  std::optional<int> ordinal;  // %j
  std::optional<int> hour24;
  std::optional<int> hour12;
  std::optional<int> minute;
  std::optional<int> second;
  std::optional<int> nanosecond;
  std::optional<bool> pm;
  std::optional<int> weekday;
};

// A field read twice must agree with itself.
template <class T>
bool assign(std::optional<T>& field, T value) {
  // With "%d %d", "05 5" passes because the numbers are compared, while "05 06" fails.
  if (field && *field != value) return false;
  field = value;
  return true;
}

// A forward-only position in the text being read. Its methods can be called at the end of the text
// without a check first, and a failed word() leaves the position where it was, so another word can
// be tried.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool at_end() const { return pos_ >= text_.size(); }
  // The NUL returned at the end is neither a digit nor a blank, which is what stops the scanning
  // loops there.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  void advance(std::size_t n = 1) { pos_ += n; }
  std::string_view rest() const { return text_.substr(std::min(pos_, text_.size())); }

  // Between 1 and max_digits ASCII digits.
  std::optional<std::int64_t> digits(int max_digits) {
    std::int64_t value = 0;
    int count = 0;
    // Stopping at max_digits lets fields stand side by side: two digits at a time, "0305" gives 3
    // and then 5.
    while (count < max_digits && is_digit(peek())) {
      value = value * 10 + (peek() - '0');
      advance();
      ++count;
    }
    if (count == 0) return std::nullopt;
    return value;
  }

  // Case-insensitive ASCII prefix match, consumed on success.
  bool word(std::string_view w) {
    std::string_view r = rest();
    if (r.size() < w.size()) return false;
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (ascii_lower(r[i]) != ascii_lower(w[i])) return false;
    }
    advance(w.size());
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// A full name or its first three letters; returns the index in names.
template <std::size_t N>
std::optional<int> read_name(Cursor& in, const std::array<std::string_view, N>& names) {
  // The full names are tried first over the whole table. Otherwise "March" would match "Mar" and
  // leave "ch" behind to fail against the rest of the format.
  for (std::size_t i = 0; i < N; ++i) {
    if (in.word(names[i])) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (in.word(names[i].substr(0, 3))) return static_cast<int>(i);
  }
  return std::nullopt;
}

// Codes whose text starts with a digit, as %3f does. %Y looks at the code after it with this to
// decide how many digits it may take.
bool numeric_code(char c) {
  return c == 'Y' || c == 'y' || c == 'm' || c == 'd' || c == 'j' || c == 'H' || c == 'I' ||
         c == 'M' || c == 'S' || c == '3';
}

// The plain numeric codes and their widest field; nullptr for the other codes.
std::optional<int>* numeric_field(Fields& f, char code, int& width) {
  width = 2;
  switch (code) {
    case 'y': return &f.year2;
    case 'm': return &f.month;
    case 'd': return &f.day;
    case 'H': return &f.hour24;
    case 'I': return &f.hour12;
    case 'M': return &f.minute;
    case 'S': return &f.second;
    case 'j':
      width = 3;
      return &f.ordinal;
    default:
      return nullptr;
  }
}

// Walks the format and the text side by side, filling Fields. The result is all or nothing: a
// mismatch, an unknown code, a repeated field with another value or text left over gives nullopt.
std::optional<Fields> read_fields(std::string_view text, std::string_view fmt) {
  Fields f;
  Cursor in(text);
  std::size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    // A blank in the format matches any run of blanks, even an empty one, so "%d %H" reads "05
    // 12" and also "0512".
    if (is_ascii_blank(c)) {
      while (is_ascii_blank(in.peek())) in.advance();
      ++i;
      continue;
    }
    if (c != '%') {
      // The at_end test is needed for a NUL in the format, which would otherwise equal the NUL
      // that peek gives at the end.
      if (in.peek() != c || in.at_end()) return std::nullopt;
      in.advance();
      ++i;
      continue;
    }
    if (i + 1 >= fmt.size()) return std::nullopt;
    char code = fmt[i + 1];
    // From here i stands after the code letter, which is where %Y, %.f and %3f look for what
    // follows.
    i += 2;
    bool ok = true;
    int width = 0;
    if (std::optional<int>* field = numeric_field(f, code, width)) {
      auto v = in.digits(width);
      // At most three digits were read, so the cast to int cannot lose anything.
      if (!v || !assign(*field, static_cast<int>(*v))) return std::nullopt;
      continue;
    }
    switch (code) {
      case 'Y': {
        bool negative = false;
        bool signed_year = false;
        if (in.peek() == '+' || in.peek() == '-') {
          negative = in.peek() == '-';
          // A sign lifts the four-digit limit of the packed form, so "+12024" can be read whole.
          signed_year = true;
          in.advance();
        }
        // Four digits when another number follows at once ("%Y%m%d"), else up to six.
        bool packed = !signed_year && i + 1 < fmt.size() && fmt[i] == '%' && numeric_code(fmt[i + 1]);
        auto v = in.digits(packed ? 4 : 6);
        ok = v && assign(f.year, negative ? -*v : *v);
        break;
      }
      case '.': {
        if (i >= fmt.size() || fmt[i] != 'f') return std::nullopt;
        ++i;
        // The fraction is optional: without a point nothing is consumed and the nanosecond stays
        // unset. Once there is a point, at least one digit must follow.
        if (in.peek() == '.') {
          in.advance();
          int count = 0;
          std::int32_t nanos = 0;
          // Digits past the ninth are below a nanosecond and are dropped.
          while (is_digit(in.peek())) {
            if (count < 9) nanos = nanos * 10 + (in.peek() - '0');
            ++count;
            in.advance();
          }
          if (count == 0) return std::nullopt;
          // Scales a short fraction up to nanoseconds: ".25" gives 25 after two digits, and seven
          // more factors of ten make 250000000.
          for (int k = count; k < 9; ++k) nanos *= 10;
          ok = assign(f.nanosecond, static_cast<int>(nanos));
        }
        break;
      }
      case '3': {
        if (i >= fmt.size() || fmt[i] != 'f') return std::nullopt;
        ++i;
        std::int64_t ms = 0;
        // Exactly three digits and no point: "250" becomes 250 ms, or 250000000 ns. The value
        // shares its field with %.f, so a format holding both needs them to agree.
        for (int k = 0; k < 3; ++k) {
          if (!is_digit(in.peek())) return std::nullopt;
          ms = ms * 10 + (in.peek() - '0');
          in.advance();
        }
        ok = assign(f.nanosecond, static_cast<int>(ms * 1'000'000));
        break;
      }
      case 'p':
      case 'P': {
        // Both letters read either case, since word() ignores it; only the writer tells %p from
        // %P.
        if (in.word("am")) {
          ok = assign(f.pm, false);
        } else if (in.word("pm")) {
          ok = assign(f.pm, true);
        } else {
          ok = false;
        }
        break;
      }
      case 'B':
      case 'b': {
        auto m = read_name(in, kMonthNames);
        // The table counts from 0 and months from 1. A name and a %m in one format share the field
        // and must agree.
        ok = m && assign(f.month, *m + 1);
        break;
      }
      case 'A': {
        auto w = read_name(in, kWeekdayNames);
        ok = w && assign(f.weekday, *w);
        break;
      }
      case '%':
        ok = in.peek() == '%';
        if (ok) in.advance();
        break;
      default:
        return std::nullopt;
    }
    if (!ok) return std::nullopt;
  }
  // Leftover text is a failure, trailing blanks included, unless the format ends in a blank. This
  // is what lets parse_datetime_text try formats one by one without a short one accepting a longer
  // text.
  if (!in.at_end()) return std::nullopt;
  return f;
}

// Hour of the day from %H and/or %I with %p; nullopt when absent or inconsistent.
struct HourResult {
  bool present = false;
  bool valid = true;
  int hour = 0;
};

HourResult resolve_hour(const Fields& f) {
  HourResult r;
  if (f.hour24) {
    if (*f.hour24 > 23) return {true, false, 0};
    r = {true, true, *f.hour24};
  }
  if (f.hour12) {
    // Without %p the 12-hour value is only checked for its range: it gives no hour, and an hour
    // from %H stands.
    if (*f.hour12 < 1 || *f.hour12 > 12) return {true, false, 0};
    if (f.pm) {
      // The remainder turns 12 into 0 before the half day is added: 12 AM gives 0, 12 PM gives 12
      // and 3 PM gives 15.
      int h = *f.hour12 % 12 + (*f.pm ? 12 : 0);
      if (r.present && r.hour != h) return {true, false, 0};
      r = {true, true, h};
    }
  } else if (f.pm && r.present && (r.hour >= 12) != *f.pm) {
    // %H with %p but no %I: the marker must fit the hour, so 09 with PM is refused.
    return {true, false, 0};
  }
  return r;
}

// Needs a year and either month with day or the day of the year. If both forms are given they must
// name the same day, and a weekday can only confirm the date, never supply it.
std::optional<std::int64_t> resolve_days(const Fields& f) {
  std::optional<std::int64_t> year = f.year;
  // Two-digit years run from 1969 to 2068: 68 gives 2068 and 69 gives 1969. A full %Y wins, and %y
  // is then not compared with it.
  if (!year && f.year2) year = *f.year2 < 69 ? 2000 + *f.year2 : 1900 + *f.year2;
  // The bounds come before any calendar arithmetic, so the helpers below only see years in the
  // supported range.
  if (!year || *year < kMinYear || *year > kMaxYear) return std::nullopt;
  std::optional<std::int64_t> days;
  if (f.month || f.day) {
    // A month without a day, or the reverse, is refused even if %j could give the date alone.
    if (!f.month || !f.day) return std::nullopt;
    if (*f.month < 1 || *f.month > 12 || *f.day < 1 || *f.day > days_in_month(*year, *f.month)) {
      return std::nullopt;
    }
    days = days_from_civil(*year, *f.month, *f.day);
  }
  if (f.ordinal) {
    int length = is_leap_year(*year) ? 366 : 365;
    if (*f.ordinal < 1 || *f.ordinal > length) return std::nullopt;
    // Day 1 is the first of January, hence the minus one: day 60 is 29 February in 2024 and 1
    // March in 2023.
    std::int64_t by_ordinal = days_from_civil(*year, 1, 1) + *f.ordinal - 1;
    if (days && *days != by_ordinal) return std::nullopt;
    days = by_ordinal;
  }
  if (!days) return std::nullopt;
  // Day 0 has weekday index 4, so day 3 gives (3 + 4) mod 7 = 0, the first name in kWeekdayNames.
  if (f.weekday && floor_mod(*days + 4, 7) != *f.weekday) return std::nullopt;
  return days;
}

// Checks only the fields that were read; absent ones pass. Second 60 is refused, so a leap second
// cannot be read.
bool time_fields_valid(const Fields& f) {
  if (!resolve_hour(f).valid) return false;
  if (f.minute && *f.minute > 59) return false;
  if (f.second && *f.second > 59) return false;
  return true;
}

// Checks the bounds itself, so callers may pass a position past the end. On failure value keeps
// what it held.
bool two_digits(std::string_view s, std::size_t at, int& value) {
  if (at + 2 > s.size() || !is_digit(s[at]) || !is_digit(s[at + 1])) return false;
  value = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return true;
}

}  // namespace

std::optional<LocalDateTime> parse_date_with_format(std::string_view text, std::string_view fmt) {
  auto f = read_fields(text, fmt);
  // The time is checked although the result drops it: a date followed by hour 25 fails, while one
  // followed by a good time gives midnight of that day.
  if (!f || !time_fields_valid(*f)) return std::nullopt;
  auto days = resolve_days(*f);
  if (!days) return std::nullopt;
  return LocalDateTime{*days, 0, 0};
}

std::optional<LocalDateTime> parse_datetime_with_format(std::string_view text, std::string_view fmt) {
  auto f = read_fields(text, fmt);
  if (!f || !time_fields_valid(*f)) return std::nullopt;
  auto days = resolve_days(*f);
  HourResult hour = resolve_hour(*f);
  // A date, an hour and a minute are required. Seconds and fraction may be missing and then count
  // as 0.
  if (!days || !hour.present || !f->minute) return std::nullopt;
  if (f->hour12 && !f->hour24 && !f->pm) return std::nullopt;
  // The time is held as the second of the day: 13:05:09 is 46800 + 300 + 9 = 47109.
  return LocalDateTime{*days, hour.hour * 3600 + *f->minute * 60 + f->second.value_or(0),
                       f->nanosecond.value_or(0)};
}

std::optional<Rfc3339> parse_rfc3339(std::string_view s) {
  // YYYY-MM-DD
  if (s.size() < 20) return std::nullopt;
  int y_hi = 0, y_lo = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!two_digits(s, 0, y_hi) || !two_digits(s, 2, y_lo) || s[4] != '-' || !two_digits(s, 5, month) ||
      s[7] != '-' || !two_digits(s, 8, day)) {
    return std::nullopt;
  }
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!two_digits(s, 11, hour) || s[13] != ':' || !two_digits(s, 14, minute) || s[16] != ':' ||
      !two_digits(s, 17, second)) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    int count = 0;
    while (pos < s.size() && is_digit(s[pos])) {
      if (count < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return std::nullopt;
    for (int k = count; k < 9; ++k) nanos *= 10;
  }
  std::int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    // The length is tested before the colon is looked at, because two_digits only vouches for the
    // two places it reads.
    if (!two_digits(s, pos + 1, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !two_digits(s, pos + 4, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Seconds to add to UTC to get the local time: "+05:30" gives 19800 and "-05:30" gives -19800.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // Only the shape has been checked so far; a month or hour that make_local turns down comes back
  // as nullopt.
  auto local = make_local(y_hi * 100 + y_lo, month, day, hour, minute, second, nanos);
  if (!local) return std::nullopt;
  return Rfc3339{*local, offset};
}

// Tries date-times first, then RFC 3339, then plain dates, and the first reading that takes the
// whole text wins. A plain date becomes midnight.
std::optional<LocalDateTime> parse_datetime_text(std::string_view text) {
  text = text::trim(text);
  if (text.empty()) return std::nullopt;
  static constexpr std::array<std::string_view, 5> kDateTimeFormats = {
      "%Y-%m-%d %H:%M:%S%.f", "%Y-%m-%dT%H:%M:%S%.f", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S",
      "%d/%m/%Y %H:%M:%S"};
  for (std::string_view fmt : kDateTimeFormats) {
    if (auto t = parse_datetime_with_format(text, fmt)) return t;
  }
  // The offset is dropped, not applied: "2024-03-05T10:00:00+02:00" gives 10:00 as written.
  if (auto r = parse_rfc3339(text)) return r->local;
  // Day first before month first: 03/04/2024 is the 3rd of April.
  static constexpr std::array<std::string_view, 4> kDateFormats = {"%Y-%m-%d", "%d/%m/%Y",
                                                                   "%m/%d/%Y", "%Y/%m/%d"};
  for (std::string_view fmt : kDateFormats) {
    // The month-first form is reached only when day-first fails: 03/25/2024 has no month 25, so it
    // is read as 25 March.
    if (auto t = parse_date_with_format(text, fmt)) return t;
  }
  return std::nullopt;
}

}  // namespace velmora::datetime
