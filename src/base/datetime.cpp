/*
 * Does calendar arithmetic on day numbers counted from 1970-01-01, reads and writes date texts,
 * and maps wall-clock times in named zones to UTC instants. Readers first collect raw fields, then
 * check them against each other and reduce them to a day number and a second of the day; writers
 * go the opposite way. Zone functions check the name against a fixed list, ask date/tz, and past
 * the last listed transition evaluate the rule at the end of the zone file. Those rules are the
 * only mutable shared state, cached under a mutex. Failures come back as empty optionals.
 */
#include "base/datetime.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <exception>

#include <date/tz.h>

#include "base/text.h"

namespace velmora::datetime {

namespace {

// The reader and the formatter both take the first three letters of these names as the short form,
// so those letters must stay distinct within the table.
constexpr std::array<std::string_view, 12> kMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
// Sunday is index 0, which matches the numbering that day_of_week and the weekday check in
// resolve_days compute.
constexpr std::array<std::string_view, 7> kWeekdayNames = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// C++ division rounds toward zero, which would put the second before the epoch on day 0. Here
// floor_div(-1, 86400) starts from q = 0 with remainder -1, the signs differ, and the result is
// -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// For a positive b the result lies between 0 and b - 1 even when a is negative: floor_mod(-1,
// 86400) is 86399.
std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ascii_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The width is a minimum, so a longer number is written whole. Zeros would land in front of a
// minus sign, so callers pass values of zero or more, and append_year takes the sign off first.
void append_padded(std::string& out, std::int64_t value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

// Years outside 0 to 9999 carry a sign, so that the length of the number does not confuse a
// reader: 12024 becomes "+12024" and -44 becomes "-0044".
void append_year(std::string& out, std::int64_t year) {
  if (year > 9999) {
    out += '+';
    out += std::to_string(year);
  } else if (year < 0) {
    out += '-';
    append_padded(out, -year, 4);
  } else {
    append_padded(out, year, 4);
  }
}

// ".250", ".250001", ".250000001": the fewest of 3, 6 or 9 digits that hold the fraction.
void append_fraction(std::string& out, std::int32_t nanos) {
  if (nanos == 0) return;
  out += '.';
  // The leading zeros of the fraction matter, hence the padding: 5,000 nanoseconds is divided to 5
  // and written as ".000005".
  if (nanos % 1'000'000 == 0) {
    append_padded(out, nanos / 1'000'000, 3);
  } else if (nanos % 1'000 == 0) {
    append_padded(out, nanos / 1'000, 6);
  } else {
    append_padded(out, nanos, 9);
  }
}

void append_time(std::string& out, const LocalDateTime& t) {
  append_padded(out, t.hour(), 2);
  out += ':';
  append_padded(out, t.minute(), 2);
  out += ':';
  append_padded(out, t.second(), 2);
  append_fraction(out, t.nanosecond);
}

void append_date(std::string& out, const CivilDate& d) {
  append_year(out, d.year);
  out += '-';
  append_padded(out, d.month, 2);
  out += '-';
  append_padded(out, d.day, 2);
}

// ---- reading ---------------------------------------------------------------------------

// Fields collected by the format reader before they are resolved into a date or date-time.
struct Fields {
  // Kept apart from year2, so a text that gives both is not checked for agreement; resolve_days
  // uses this one when it is present.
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
  // False means AM, which differs from unset: without a marker a 12-hour value yields no hour of
  // the day.
  std::optional<bool> pm;
  // 0 is Sunday. This field can only confirm a date, never supply one.
  std::optional<int> weekday;
};

// A field read twice must agree with itself.
template <class T>
bool assign(std::optional<T>& field, T value) {
  if (field && *field != value) return false;
  field = value;
  return true;
}

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool at_end() const { return pos_ >= text_.size(); }
  // The NUL returned at the end fails the digit and blank tests, so loops over peek stop there by
  // themselves. A comparison with an arbitrary character needs at_end as well, since the text may
  // itself contain a NUL.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  void advance(std::size_t n = 1) { pos_ += n; }
  // The position is clamped because substr throws when it starts beyond the end, and advance does
  // not check its bounds.
  std::string_view rest() const { return text_.substr(std::min(pos_, text_.size())); }

  // Between 1 and max_digits ASCII digits.
  std::optional<std::int64_t> digits(int max_digits) {
    std::int64_t value = 0;
    int count = 0;
    // Stopping at max_digits leaves the following digits for the next code, which is what lets
    // unseparated numbers be read. The small limits passed by the callers also keep the value far
    // from overflow.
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
  // Full names are tried before short ones. Otherwise "March" would match as "Mar" and leave "ch"
  // behind to fail against the rest of the format.
  for (std::size_t i = 0; i < N; ++i) {
    if (in.word(names[i])) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (in.word(names[i].substr(0, 3))) return static_cast<int>(i);
  }
  return std::nullopt;
}

// Tells whether a code can begin with a digit straight away; '3' stands for the code "%3f". Only
// the decision on how many digits "%Y" may take depends on it.
bool numeric_code(char c) {
  return c == 'Y' || c == 'y' || c == 'm' || c == 'd' || c == 'j' || c == 'H' || c == 'I' ||
         c == 'M' || c == 'S' || c == '3';
}

// The plain numeric codes and their widest field; nullptr for the other codes.
std::optional<int>* numeric_field(Fields& f, char code, int& width) {
  // The width is set even when nullptr is returned, so the caller must look at the pointer first.
  // "%Y" is not handled here because it has a sign, a wider type and a width that depends on what
  // follows.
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

// Walks the format and the text side by side and stores what each code reads. The result is empty
// when a literal differs, a code is unknown, a field contradicts an earlier reading or text is
// left over. Ranges are not checked here: month 13 passes and is refused later by resolve_days.
std::optional<Fields> read_fields(std::string_view text, std::string_view fmt) {
  Fields f;
  Cursor in(text);
  std::size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    // One blank in the format matches any run of blanks in the text, including none at all.
    if (is_ascii_blank(c)) {
      while (is_ascii_blank(in.peek())) in.advance();
      ++i;
      continue;
    }
    if (c != '%') {
      // The at_end test is needed because peek returns NUL at the end, which would otherwise match
      // a NUL in the format.
      if (in.peek() != c || in.at_end()) return std::nullopt;
      in.advance();
      ++i;
      continue;
    }
    if (i + 1 >= fmt.size()) return std::nullopt;
    char code = fmt[i + 1];
    i += 2;
    bool ok = true;
    int width = 0;
    // A value shorter than the widest form is accepted, so "%m" reads both "3" and "03".
    if (std::optional<int>* field = numeric_field(f, code, width)) {
      auto v = in.digits(width);
      if (!v || !assign(*field, static_cast<int>(*v))) return std::nullopt;
      continue;
    }
    switch (code) {
      case 'Y': {
        bool negative = false;
        bool signed_year = false;
        // An explicit sign also lifts the four-digit limit, since signed years may be longer than
        // four digits.
        if (in.peek() == '+' || in.peek() == '-') {
          negative = in.peek() == '-';
          signed_year = true;
          in.advance();
        }
        // Four digits when another number follows at once ("%Y%m%d"), else up to six.
        bool packed = !signed_year && i + 1 < fmt.size() && fmt[i] == '%' && numeric_code(fmt[i + 1]);
        // For "20240315" under "%Y%m%d" the packed form takes 2024 and leaves 0315. With six
        // digits allowed, the year would swallow 202403.
        auto v = in.digits(packed ? 4 : 6);
        ok = v && assign(f.year, negative ? -*v : *v);
        break;
      }
      case '.': {
        if (i >= fmt.size() || fmt[i] != 'f') return std::nullopt;
        ++i;
        // The fraction is optional: without a dot nothing is read, nanosecond stays unset and the
        // code still succeeds. A dot with no digit after it is refused.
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
          // Scales a short fraction up to nanoseconds. ".25" has count 2 and nanos 25, and seven
          // multiplications by ten give 250,000,000.
          for (int k = count; k < 9; ++k) nanos *= 10;
          ok = assign(f.nanosecond, static_cast<int>(nanos));
        }
        break;
      }
      case '3': {
        if (i >= fmt.size() || fmt[i] != 'f') return std::nullopt;
        ++i;
        std::int64_t ms = 0;
        // Unlike "%.f", this code reads exactly three digits and expects no dot of its own; the
        // format has to supply one as a literal.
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
        // The table index becomes a month number from 1 to 12. It goes into the same field that
        // "%m" fills, so a text that gives both must name the same month.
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
  // Text left after the last code refuses the whole match. parse_datetime_text relies on this to
  // tell its formats apart.
  if (!in.at_end()) return std::nullopt;
  return f;
}

// Hour of the day from %H and/or %I with %p; nullopt when absent or inconsistent.
struct HourResult {
  bool present = false;
  bool valid = true;
  int hour = 0;
};

// Merges the 24-hour and 12-hour readings. An absent hour is still valid, so that date-only
// formats pass time_fields_valid; a caller that needs a time must test present too. A 12-hour
// value without a marker is only checked for range and sets no hour.
HourResult resolve_hour(const Fields& f) {
  HourResult r;
  if (f.hour24) {
    if (*f.hour24 > 23) return {true, false, 0};
    r = {true, true, *f.hour24};
  }
  if (f.hour12) {
    if (*f.hour12 < 1 || *f.hour12 > 12) return {true, false, 0};
    if (f.pm) {
      // The remainder turns 12 into 0 before the half day is added, so 12 AM is hour 0, 12 PM is
      // hour 12 and 3 PM is hour 15.
      int h = *f.hour12 % 12 + (*f.pm ? 12 : 0);
      if (r.present && r.hour != h) return {true, false, 0};
      r = {true, true, h};
    }
  } else if (f.pm && r.present && (r.hour >= 12) != *f.pm) {
    return {true, false, 0};
  }
  return r;
}

// Needs a year together with either month and day or the day of the year. When both forms are
// given they must name the same day, and a weekday must match the result.
std::optional<std::int64_t> resolve_days(const Fields& f) {
  std::optional<std::int64_t> year = f.year;
  // Two-digit years pivot at 69: 68 becomes 2068 and 69 becomes 1969.
  if (!year && f.year2) year = *f.year2 < 69 ? 2000 + *f.year2 : 1900 + *f.year2;
  if (!year || *year < kMinYear || *year > kMaxYear) return std::nullopt;
  std::optional<std::int64_t> days;
  if (f.month || f.day) {
    // A month without a day, or the reverse, is refused even when the day of the year would be
    // enough.
    if (!f.month || !f.day) return std::nullopt;
    if (*f.month < 1 || *f.month > 12 || *f.day < 1 || *f.day > days_in_month(*year, *f.month)) {
      return std::nullopt;
    }
    days = days_from_civil(*year, *f.month, *f.day);
  }
  if (f.ordinal) {
    int length = is_leap_year(*year) ? 366 : 365;
    if (*f.ordinal < 1 || *f.ordinal > length) return std::nullopt;
    // The ordinal counts from 1, hence the subtraction. Day 60 of 2024 is 59 days after 1 January,
    // which is 29 February.
    std::int64_t by_ordinal = days_from_civil(*year, 1, 1) + *f.ordinal - 1;
    if (days && *days != by_ordinal) return std::nullopt;
    days = by_ordinal;
  }
  if (!days) return std::nullopt;
  // Day 0 was a Thursday, index 4 when Sunday is 0, so adding 4 before the remainder gives the
  // weekday of any day number, negative ones included.
  if (f.weekday && floor_mod(*days + 4, 7) != *f.weekday) return std::nullopt;
  return days;
}

// Fields that were not read pass. A second of 60 is refused, so leap seconds cannot be
// represented.
bool time_fields_valid(const Fields& f) {
  if (!resolve_hour(f).valid) return false;
  if (f.minute && *f.minute > 59) return false;
  if (f.second && *f.second > 59) return false;
  return true;
}

bool two_digits(std::string_view s, std::size_t at, int& value) {
  // The length test comes first, so callers may pass a position near or beyond the end. On failure
  // value keeps its old content.
  if (at + 2 > s.size() || !is_digit(s[at]) || !is_digit(s[at + 1])) return false;
  value = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return true;
}

// IANA time-zone names accepted by the date functions, sorted by bytes for binary search.
// A fixed list: the zoneinfo directory also holds posix/, right/, posixrules and data files
// that are not zone names, and letter case must match exactly.
constexpr std::string_view kZoneNames[] = {
    "Africa/Abidjan", "Africa/Accra", "Africa/Addis_Ababa", "Africa/Algiers", "Africa/Asmara",
    "Africa/Asmera", "Africa/Bamako", "Africa/Bangui", "Africa/Banjul", "Africa/Bissau",
    "Africa/Blantyre", "Africa/Brazzaville", "Africa/Bujumbura", "Africa/Cairo",
    "Africa/Casablanca", "Africa/Ceuta", "Africa/Conakry", "Africa/Dakar", "Africa/Dar_es_Salaam",
    "Africa/Djibouti", "Africa/Douala", "Africa/El_Aaiun", "Africa/Freetown", "Africa/Gaborone",
    "Africa/Harare", "Africa/Johannesburg", "Africa/Juba", "Africa/Kampala", "Africa/Khartoum",
    "Africa/Kigali", "Africa/Kinshasa", "Africa/Lagos", "Africa/Libreville", "Africa/Lome",
    "Africa/Luanda", "Africa/Lubumbashi", "Africa/Lusaka", "Africa/Malabo", "Africa/Maputo",
    "Africa/Maseru", "Africa/Mbabane", "Africa/Mogadishu", "Africa/Monrovia", "Africa/Nairobi",
    "Africa/Ndjamena", "Africa/Niamey", "Africa/Nouakchott", "Africa/Ouagadougou",
    "Africa/Porto-Novo", "Africa/Sao_Tome", "Africa/Timbuktu", "Africa/Tripoli", "Africa/Tunis",
    "Africa/Windhoek", "America/Adak", "America/Anchorage", "America/Anguilla", "America/Antigua",
    "America/Araguaina", "America/Argentina/Buenos_Aires", "America/Argentina/Catamarca",
    "America/Argentina/ComodRivadavia", "America/Argentina/Cordoba", "America/Argentina/Jujuy",
    "America/Argentina/La_Rioja", "America/Argentina/Mendoza", "America/Argentina/Rio_Gallegos",
    "America/Argentina/Salta", "America/Argentina/San_Juan", "America/Argentina/San_Luis",
    "America/Argentina/Tucuman", "America/Argentina/Ushuaia", "America/Aruba", "America/Asuncion",
    "America/Atikokan", "America/Atka", "America/Bahia", "America/Bahia_Banderas",
    "America/Barbados", "America/Belem", "America/Belize", "America/Blanc-Sablon",
    "America/Boa_Vista", "America/Bogota", "America/Boise", "America/Buenos_Aires",
    "America/Cambridge_Bay", "America/Campo_Grande", "America/Cancun", "America/Caracas",
    "America/Catamarca", "America/Cayenne", "America/Cayman", "America/Chicago",
    "America/Chihuahua", "America/Ciudad_Juarez", "America/Coral_Harbour", "America/Cordoba",
    "America/Costa_Rica", "America/Coyhaique", "America/Creston", "America/Cuiaba",
    "America/Curacao", "America/Danmarkshavn", "America/Dawson", "America/Dawson_Creek",
    "America/Denver", "America/Detroit", "America/Dominica", "America/Edmonton", "America/Eirunepe",
    "America/El_Salvador", "America/Ensenada", "America/Fort_Nelson", "America/Fort_Wayne",
    "America/Fortaleza", "America/Glace_Bay", "America/Godthab", "America/Goose_Bay",
    "America/Grand_Turk", "America/Grenada", "America/Guadeloupe", "America/Guatemala",
    "America/Guayaquil", "America/Guyana", "America/Halifax", "America/Havana",
    "America/Hermosillo", "America/Indiana/Indianapolis", "America/Indiana/Knox",
    "America/Indiana/Marengo", "America/Indiana/Petersburg", "America/Indiana/Tell_City",
    "America/Indiana/Vevay", "America/Indiana/Vincennes", "America/Indiana/Winamac",
    "America/Indianapolis", "America/Inuvik", "America/Iqaluit", "America/Jamaica", "America/Jujuy",
    "America/Juneau", "America/Kentucky/Louisville", "America/Kentucky/Monticello",
    "America/Knox_IN", "America/Kralendijk", "America/La_Paz", "America/Lima",
    "America/Los_Angeles", "America/Louisville", "America/Lower_Princes", "America/Maceio",
    "America/Managua", "America/Manaus", "America/Marigot", "America/Martinique",
    "America/Matamoros", "America/Mazatlan", "America/Mendoza", "America/Menominee",
    "America/Merida", "America/Metlakatla", "America/Mexico_City", "America/Miquelon",
    "America/Moncton", "America/Monterrey", "America/Montevideo", "America/Montreal",
    "America/Montserrat", "America/Nassau", "America/New_York", "America/Nipigon", "America/Nome",
    "America/Noronha", "America/North_Dakota/Beulah", "America/North_Dakota/Center",
    "America/North_Dakota/New_Salem", "America/Nuuk", "America/Ojinaga", "America/Panama",
    "America/Pangnirtung", "America/Paramaribo", "America/Phoenix", "America/Port-au-Prince",
    "America/Port_of_Spain", "America/Porto_Acre", "America/Porto_Velho", "America/Puerto_Rico",
    "America/Punta_Arenas", "America/Rainy_River", "America/Rankin_Inlet", "America/Recife",
    "America/Regina", "America/Resolute", "America/Rio_Branco", "America/Rosario",
    "America/Santa_Isabel", "America/Santarem", "America/Santiago", "America/Santo_Domingo",
    "America/Sao_Paulo", "America/Scoresbysund", "America/Shiprock", "America/Sitka",
    "America/St_Barthelemy", "America/St_Johns", "America/St_Kitts", "America/St_Lucia",
    "America/St_Thomas", "America/St_Vincent", "America/Swift_Current", "America/Tegucigalpa",
    "America/Thule", "America/Thunder_Bay", "America/Tijuana", "America/Toronto", "America/Tortola",
    "America/Vancouver", "America/Virgin", "America/Whitehorse", "America/Winnipeg",
    "America/Yakutat", "America/Yellowknife", "Antarctica/Casey", "Antarctica/Davis",
    "Antarctica/DumontDUrville", "Antarctica/Macquarie", "Antarctica/Mawson", "Antarctica/McMurdo",
    "Antarctica/Palmer", "Antarctica/Rothera", "Antarctica/South_Pole", "Antarctica/Syowa",
    "Antarctica/Troll", "Antarctica/Vostok", "Arctic/Longyearbyen", "Asia/Aden", "Asia/Almaty",
    "Asia/Amman", "Asia/Anadyr", "Asia/Aqtau", "Asia/Aqtobe", "Asia/Ashgabat", "Asia/Ashkhabad",
    "Asia/Atyrau", "Asia/Baghdad", "Asia/Bahrain", "Asia/Baku", "Asia/Bangkok", "Asia/Barnaul",
    "Asia/Beirut", "Asia/Bishkek", "Asia/Brunei", "Asia/Calcutta", "Asia/Chita", "Asia/Choibalsan",
    "Asia/Chongqing", "Asia/Chungking", "Asia/Colombo", "Asia/Dacca", "Asia/Damascus", "Asia/Dhaka",
    "Asia/Dili", "Asia/Dubai", "Asia/Dushanbe", "Asia/Famagusta", "Asia/Gaza", "Asia/Harbin",
    "Asia/Hebron", "Asia/Ho_Chi_Minh", "Asia/Hong_Kong", "Asia/Hovd", "Asia/Irkutsk",
    "Asia/Istanbul", "Asia/Jakarta", "Asia/Jayapura", "Asia/Jerusalem", "Asia/Kabul",
    "Asia/Kamchatka", "Asia/Karachi", "Asia/Kashgar", "Asia/Kathmandu", "Asia/Katmandu",
    "Asia/Khandyga", "Asia/Kolkata", "Asia/Krasnoyarsk", "Asia/Kuala_Lumpur", "Asia/Kuching",
    "Asia/Kuwait", "Asia/Macao", "Asia/Macau", "Asia/Magadan", "Asia/Makassar", "Asia/Manila",
    "Asia/Muscat", "Asia/Nicosia", "Asia/Novokuznetsk", "Asia/Novosibirsk", "Asia/Omsk",
    "Asia/Oral", "Asia/Phnom_Penh", "Asia/Pontianak", "Asia/Pyongyang", "Asia/Qatar",
    "Asia/Qostanay", "Asia/Qyzylorda", "Asia/Rangoon", "Asia/Riyadh", "Asia/Saigon",
    "Asia/Sakhalin", "Asia/Samarkand", "Asia/Seoul", "Asia/Shanghai", "Asia/Singapore",
    "Asia/Srednekolymsk", "Asia/Taipei", "Asia/Tashkent", "Asia/Tbilisi", "Asia/Tehran",
    "Asia/Tel_Aviv", "Asia/Thimbu", "Asia/Thimphu", "Asia/Tokyo", "Asia/Tomsk",
    "Asia/Ujung_Pandang", "Asia/Ulaanbaatar", "Asia/Ulan_Bator", "Asia/Urumqi", "Asia/Ust-Nera",
    "Asia/Vientiane", "Asia/Vladivostok", "Asia/Yakutsk", "Asia/Yangon", "Asia/Yekaterinburg",
    "Asia/Yerevan", "Atlantic/Azores", "Atlantic/Bermuda", "Atlantic/Canary", "Atlantic/Cape_Verde",
    "Atlantic/Faeroe", "Atlantic/Faroe", "Atlantic/Jan_Mayen", "Atlantic/Madeira",
    "Atlantic/Reykjavik", "Atlantic/South_Georgia", "Atlantic/St_Helena", "Atlantic/Stanley",
    "Australia/ACT", "Australia/Adelaide", "Australia/Brisbane", "Australia/Broken_Hill",
    "Australia/Canberra", "Australia/Currie", "Australia/Darwin", "Australia/Eucla",
    "Australia/Hobart", "Australia/LHI", "Australia/Lindeman", "Australia/Lord_Howe",
    "Australia/Melbourne", "Australia/NSW", "Australia/North", "Australia/Perth",
    "Australia/Queensland", "Australia/South", "Australia/Sydney", "Australia/Tasmania",
    "Australia/Victoria", "Australia/West", "Australia/Yancowinna", "Brazil/Acre",
    "Brazil/DeNoronha", "Brazil/East", "Brazil/West", "CET", "CST6CDT", "Canada/Atlantic",
    "Canada/Central", "Canada/Eastern", "Canada/Mountain", "Canada/Newfoundland", "Canada/Pacific",
    "Canada/Saskatchewan", "Canada/Yukon", "Chile/Continental", "Chile/EasterIsland", "Cuba", "EET",
    "EST", "EST5EDT", "Egypt", "Eire", "Etc/GMT", "Etc/GMT+0", "Etc/GMT+1", "Etc/GMT+10",
    "Etc/GMT+11", "Etc/GMT+12", "Etc/GMT+2", "Etc/GMT+3", "Etc/GMT+4", "Etc/GMT+5", "Etc/GMT+6",
    "Etc/GMT+7", "Etc/GMT+8", "Etc/GMT+9", "Etc/GMT-0", "Etc/GMT-1", "Etc/GMT-10", "Etc/GMT-11",
    "Etc/GMT-12", "Etc/GMT-13", "Etc/GMT-14", "Etc/GMT-2", "Etc/GMT-3", "Etc/GMT-4", "Etc/GMT-5",
    "Etc/GMT-6", "Etc/GMT-7", "Etc/GMT-8", "Etc/GMT-9", "Etc/GMT0", "Etc/Greenwich", "Etc/UCT",
    "Etc/UTC", "Etc/Universal", "Etc/Zulu", "Europe/Amsterdam", "Europe/Andorra",
    "Europe/Astrakhan", "Europe/Athens", "Europe/Belfast", "Europe/Belgrade", "Europe/Berlin",
    "Europe/Bratislava", "Europe/Brussels", "Europe/Bucharest", "Europe/Budapest",
    "Europe/Busingen", "Europe/Chisinau", "Europe/Copenhagen", "Europe/Dublin", "Europe/Gibraltar",
    "Europe/Guernsey", "Europe/Helsinki", "Europe/Isle_of_Man", "Europe/Istanbul", "Europe/Jersey",
    "Europe/Kaliningrad", "Europe/Kiev", "Europe/Kirov", "Europe/Kyiv", "Europe/Lisbon",
    "Europe/Ljubljana", "Europe/London", "Europe/Luxembourg", "Europe/Madrid", "Europe/Malta",
    "Europe/Mariehamn", "Europe/Minsk", "Europe/Monaco", "Europe/Moscow", "Europe/Nicosia",
    "Europe/Oslo", "Europe/Paris", "Europe/Podgorica", "Europe/Prague", "Europe/Riga",
    "Europe/Rome", "Europe/Samara", "Europe/San_Marino", "Europe/Sarajevo", "Europe/Saratov",
    "Europe/Simferopol", "Europe/Skopje", "Europe/Sofia", "Europe/Stockholm", "Europe/Tallinn",
    "Europe/Tirane", "Europe/Tiraspol", "Europe/Ulyanovsk", "Europe/Uzhgorod", "Europe/Vaduz",
    "Europe/Vatican", "Europe/Vienna", "Europe/Vilnius", "Europe/Volgograd", "Europe/Warsaw",
    "Europe/Zagreb", "Europe/Zaporozhye", "Europe/Zurich", "GB", "GB-Eire", "GMT", "GMT+0", "GMT-0",
    "GMT0", "Greenwich", "HST", "Hongkong", "Iceland", "Indian/Antananarivo", "Indian/Chagos",
    "Indian/Christmas", "Indian/Cocos", "Indian/Comoro", "Indian/Kerguelen", "Indian/Mahe",
    "Indian/Maldives", "Indian/Mauritius", "Indian/Mayotte", "Indian/Reunion", "Iran", "Israel",
    "Jamaica", "Japan", "Kwajalein", "Libya", "MET", "MST", "MST7MDT", "Mexico/BajaNorte",
    "Mexico/BajaSur", "Mexico/General", "NZ", "NZ-CHAT", "Navajo", "PRC", "PST8PDT", "Pacific/Apia",
    "Pacific/Auckland", "Pacific/Bougainville", "Pacific/Chatham", "Pacific/Chuuk",
    "Pacific/Easter", "Pacific/Efate", "Pacific/Enderbury", "Pacific/Fakaofo", "Pacific/Fiji",
    "Pacific/Funafuti", "Pacific/Galapagos", "Pacific/Gambier", "Pacific/Guadalcanal",
    "Pacific/Guam", "Pacific/Honolulu", "Pacific/Johnston", "Pacific/Kanton", "Pacific/Kiritimati",
    "Pacific/Kosrae", "Pacific/Kwajalein", "Pacific/Majuro", "Pacific/Marquesas", "Pacific/Midway",
    "Pacific/Nauru", "Pacific/Niue", "Pacific/Norfolk", "Pacific/Noumea", "Pacific/Pago_Pago",
    "Pacific/Palau", "Pacific/Pitcairn", "Pacific/Pohnpei", "Pacific/Ponape",
    "Pacific/Port_Moresby", "Pacific/Rarotonga", "Pacific/Saipan", "Pacific/Samoa",
    "Pacific/Tahiti", "Pacific/Tarawa", "Pacific/Tongatapu", "Pacific/Truk", "Pacific/Wake",
    "Pacific/Wallis", "Pacific/Yap", "Poland", "Portugal", "ROC", "ROK", "Singapore", "Turkey",
    "UCT", "US/Alaska", "US/Aleutian", "US/Arizona", "US/Central", "US/East-Indiana", "US/Eastern",
    "US/Hawaii", "US/Indiana-Starke", "US/Michigan", "US/Mountain", "US/Pacific", "US/Samoa", "UTC",
    "Universal", "W-SU", "WET", "Zulu",
};

const date::time_zone* locate(std::string_view zone) {
  // The list is consulted before date/tz, so a name that only the library knows is still refused.
  // The exception handler then covers a listed name that the installed zone data cannot supply.
  if (!is_known_zone(zone)) return nullptr;
  try {
    return date::locate_zone(zone);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// ---- rules past the last transition ------------------------------------------------------
// The zone files list transitions up to 2037 and end with a POSIX TZ rule for the years after
// ("EST5EDT,M3.2.0,M11.1.0"). date/tz applies only the listed transitions, so later summers
// would come out in standard time; the rule is evaluated here instead.

struct PosixDate {
  // Selects which of the following fields count: month, week and weekday for 'M', day alone for
  // 'J' and 'N'.
  char kind = 'M';  // 'M' month.week.weekday, 'J' day 1-365 without Feb 29, 'N' day 0-365
  int month = 0;
  // 1 to 5, where 5 means the last such weekday of the month even if there are only four.
  int week = 0;
  int weekday = 0;
  int day = 0;
  // The reader accepts a sign and up to 167 hours here, so the change may fall on a day before or
  // after the one named by the rule. The default is two o'clock.
  std::int32_t time = 7200;  // local wall-clock seconds of the change
};

struct PosixZone {
  // The sign is opposite to that of the rule text: "EST5" is stored as -18000.
  std::int32_t std_offset = 0;  // seconds east of UTC
  std::int32_t dst_offset = 0;
  bool has_dst = false;
  PosixDate start;
  PosixDate end;
};

// Reads a rule string once from left to right. A failed step may leave the position in the middle
// of a token, so read gives up at the first failure and a reader object serves a single call.
class PosixReader {
 public:
  explicit PosixReader(std::string_view s) : s_(s) {}

  std::optional<PosixZone> read() {
    PosixZone z;
    auto std_west = name() ? offset() : std::nullopt;
    if (!std_west) return std::nullopt;
    // The rule text counts hours west of Greenwich as positive, so the value is negated to get
    // seconds east.
    z.std_offset = -*std_west;
    // A zone without daylight time ends after its first offset, as in "<+03>-3", and keeps has_dst
    // false.
    if (at_end()) return z;
    if (!name()) return std::nullopt;
    z.has_dst = true;
    // One hour ahead of standard time is the default when no second offset is written. "EST5EDT"
    // therefore gives -18000 and -14400.
    z.dst_offset = z.std_offset + 3600;
    if (!at_end() && peek() != ',') {
      auto dst_west = offset();
      if (!dst_west) return std::nullopt;
      z.dst_offset = -*dst_west;
    }
    // Without rules POSIX leaves the dates to the implementation; no zone file does that.
    if (!eat(',')) return std::nullopt;
    auto start = date_rule();
    if (!start || !eat(',')) return std::nullopt;
    auto end = date_rule();
    if (!end || !at_end()) return std::nullopt;
    z.start = *start;
    z.end = *end;
    return z;
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[pos_]; }
  bool eat(char c) {
    if (peek() != c || at_end()) return false;
    ++pos_;
    return true;
  }

  bool name() {
    // The quoted form may hold digits and signs, as in "<+03>". Without the brackets those
    // characters would be taken for the offset.
    if (eat('<')) {
      std::size_t close = s_.find('>', pos_);
      if (close == std::string_view::npos) return false;
      pos_ = close + 1;
      return true;
    }
    std::size_t begin = pos_;
    while ((peek() >= 'A' && peek() <= 'Z') || (peek() >= 'a' && peek() <= 'z')) ++pos_;
    // An unquoted abbreviation needs at least three letters; anything shorter makes the whole rule
    // unreadable.
    return pos_ - begin >= 3;
  }

  std::optional<int> number(int max_digits) {
    int value = 0;
    int count = 0;
    while (count < max_digits && is_digit(peek())) {
      value = value * 10 + (peek() - '0');
      ++pos_;
      ++count;
    }
    if (count == 0) return std::nullopt;
    return value;
  }

  // [+-]hh[:mm[:ss]], hours up to 167; the value in seconds, sign applied.
  std::optional<std::int32_t> offset() {
    // The sign is held back until the end so that it covers minutes and seconds too: "-3:30" is
    // -(10800 + 1800) = -12600.
    int sign = 1;
    if (eat('-')) {
      sign = -1;
    } else {
      eat('+');
    }
    auto h = number(3);
    if (!h || *h > 167) return std::nullopt;
    std::int32_t seconds = *h * 3600;
    // The first pass reads minutes and the second reads seconds. A missing colon ends the loop
    // with the remaining parts taken as zero, while a colon without digits after it is an error.
    for (int unit : {60, 1}) {
      if (!eat(':')) break;
      auto part = number(2);
      if (!part || *part > 59) return std::nullopt;
      seconds += *part * unit;
    }
    return sign * seconds;
  }

  std::optional<PosixDate> date_rule() {
    PosixDate d;
    if (eat('M')) {
      auto m = number(2);
      // Each part is read only if the one before it succeeded. An empty wd therefore stands for a
      // failure anywhere in the chain, and testing it first makes the dereferences of m and w
      // below valid.
      auto w = m && eat('.') ? number(1) : std::nullopt;
      auto wd = w && eat('.') ? number(1) : std::nullopt;
      if (!wd || *m < 1 || *m > 12 || *w < 1 || *w > 5 || *wd > 6) return std::nullopt;
      d.kind = 'M';
      d.month = *m;
      d.week = *w;
      d.weekday = *wd;
    } else if (eat('J')) {
      auto n = number(3);
      if (!n || *n < 1 || *n > 365) return std::nullopt;
      d.kind = 'J';
      d.day = *n;
    } else {
      auto n = number(3);
      // This form counts from zero, so 0 is 1 January and 365 exists only in leap years.
      if (!n || *n > 365) return std::nullopt;
      d.kind = 'N';
      d.day = *n;
    }
    if (eat('/')) {
      auto t = offset();
      if (!t) return std::nullopt;
      d.time = *t;
    }
    return d;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Day number of the change in the given year.
std::int64_t rule_day(const PosixDate& d, std::int64_t year) {
  // The month lengths of 2001, a common year, are used whatever the real year, so 29 February is
  // never counted. Day 60 goes 60 - 31 - 28 = 1 and is 1 March in leap years as well.
  if (d.kind == 'J') {
    int month = 1;
    int day = d.day;
    while (day > days_in_month(2001, month)) day -= days_in_month(2001, month++);
    return days_from_civil(year, month, day);
  }
  // Here 29 February does count: day 59 is 29 February in a leap year and 1 March otherwise.
  if (d.kind == 'N') return days_from_civil(year, 1, 1) + d.day;
  std::int64_t first = days_from_civil(year, d.month, 1);
  int first_weekday = static_cast<int>(floor_mod(first + 4, 7));
  // Moves from the 1st to the first wanted weekday, then on by whole weeks. For M3.2.0 in 2040, 1
  // March is a Thursday (4), so the day is 1 + 3 + 7 = 11. Week 5 can run past the month and is
  // then stepped back: M10.5.0 in 2040 gives 35, then 28.
  int day = 1 + (d.weekday - first_weekday + 7) % 7 + (d.week - 1) * 7;
  while (day > days_in_month(year, d.month)) day -= 7;
  return first + day - 1;
}

// Works out both changes of the year as UTC instants and tests which side of them the given
// instant lies on.
std::int32_t posix_offset_at(const PosixZone& z, std::int64_t utc) {
  if (!z.has_dst) return z.std_offset;
  std::int64_t year = civil_from_days(floor_div(utc, kSecondsPerDay)).year;
  // The clock shows standard time just before the start and daylight time just before the end, so
  // each change is converted with the offset that it finishes. New York's 02:00 becomes 07:00 UTC
  // in March and 06:00 UTC in November.
  std::int64_t start = rule_day(z.start, year) * kSecondsPerDay + z.start.time - z.std_offset;
  std::int64_t end = rule_day(z.end, year) * kSecondsPerDay + z.end.time - z.dst_offset;
  // In the southern hemisphere daylight time begins late in the year and ends early in it, so
  // start is greater than end. The period then wraps round the new year and is everything outside
  // the span from end to start.
  bool dst = start < end ? (utc >= start && utc < end) : !(utc >= end && utc < start);
  return dst ? z.dst_offset : z.std_offset;
}

// Takes the last line of the zone file as the rule. A file that cannot be opened, does not end in
// a line feed or has an empty last line gives no rule, and callers then stay with the offset that
// date/tz reports.
std::optional<PosixZone> read_footer(std::string_view zone) {
  // The name comes from the fixed list, so it cannot leave the zoneinfo directory.
  std::string path = "/usr/share/zoneinfo/" + std::string(zone);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  std::string content;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0 && content.size() < (1u << 20)) content.append(buffer, n);
  std::fclose(f);
  if (content.size() < 2 || content.back() != '\n') return std::nullopt;
  // The search begins just before the final line feed, so it finds the one that opens the last
  // line. The footer length leaves out both of them.
  std::size_t start = content.rfind('\n', content.size() - 2);
  if (start == std::string::npos) return std::nullopt;
  std::string_view footer(content.data() + start + 1, content.size() - start - 2);
  if (footer.empty()) return std::nullopt;
  return PosixReader(footer).read();
}

const std::optional<PosixZone>& footer_of(std::string_view zone) {
  static std::mutex mutex;
  static std::map<std::string, std::optional<PosixZone>, std::less<>> cache;
  // The lock is held while the file is read, so each zone is read once even when several threads
  // ask together. Failures are cached too, as empty entries, and are not tried again during the
  // process.
  std::lock_guard lock(mutex);
  auto it = cache.find(zone);
  if (it == cache.end()) it = cache.emplace(std::string(zone), read_footer(zone)).first;
  return it->second;  // entries are never removed, so the reference stays valid
}

// The period that date/tz returns after the last listed transition runs to its end of time.
bool open_ended(const date::sys_info& info) {
  return info.end >= date::sys_days{date::year::max() / 1 / 1};
}

// The offset in force at an instant, with the zone's rule applied past its last transition.
std::optional<std::int32_t> offset_at(const date::time_zone* tz, std::string_view zone, std::int64_t utc) {
  try {
    auto info = tz->get_info(date::sys_seconds{std::chrono::seconds{utc}});
    if (open_ended(info)) {
      // Only the open-ended period is handed to the rule; within the listed transitions the zone
      // file decides, since past years need not follow the present rule.
      const auto& footer = footer_of(zone);
      if (footer && footer->has_dst) return posix_offset_at(*footer, utc);
    }
    return static_cast<std::int32_t>(info.offset.count());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

bool is_leap_year(std::int64_t year) {
  // Century years count only when divisible by 400: 2000 is a leap year and 1900 is not. Year 0
  // and negative years follow the same cycle.
  return floor_mod(year, 4) == 0 && (floor_mod(year, 100) != 0 || floor_mod(year, 400) == 0);
}

// The month must lie between 1 and 12, because it indexes the table unchecked. Callers test the
// range first.
int days_in_month(std::int64_t year, int month) {
  static constexpr std::array<int, 12> kLengths = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return kLengths[static_cast<std::size_t>(month - 1)];
}

// Counts in years that begin in March, which puts the leap day at the very end and makes the month
// lengths regular. Years are grouped into eras of 400, each exactly 146097 days long. The
// arguments are not validated.
std::int64_t days_from_civil(std::int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  std::int64_t era = floor_div(year, 400);
  std::int64_t yoe = year - era * 400;
  std::int64_t mp = (month + 9) % 12;
  // Gives the days before the month, counted from March: April has mp 1 and (153 + 2) / 5 = 31.
  std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 1 March of year 0 to 1 January 1970. For that last date era
  // is 4 and doe is 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// The exact inverse of days_from_civil, passing through the same March-based years and 400-year
// eras.
CivilDate civil_from_days(std::int64_t days) {
  days += 719468;
  std::int64_t era = floor_div(days, 146097);
  std::int64_t doe = days - era * 146097;
  // Takes the leap days out before dividing by 365: one every four years is removed, one per
  // century is put back, and the last term holds the final day of the era in year 399 instead of
  // letting it spill into year 400.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month formula. Day 30 gives 152 / 153 = 0, still March, and day 31 gives 157 / 153
  // = 1, which is April.
  std::int64_t mp = (5 * doy + 2) / 153;
  int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year that began the year before, so one is
  // added back.
  std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::int64_t min_day() { return days_from_civil(kMinYear, 1, 1); }
std::int64_t max_day() { return days_from_civil(kMaxYear, 12, 31); }

int LocalDateTime::day_of_week() const { return static_cast<int>(floor_mod(days + 4, 7)); }

// Counts from 1, so 1 January is day 1 and 31 December is 365 or 366.
int LocalDateTime::day_of_year() const {
  return static_cast<int>(days - days_from_civil(date().year, 1, 1) + 1);
}

std::optional<LocalDateTime> make_local(std::int64_t year, int month, int day, int hour, int minute,
                                        int second, int nanosecond) {
  // The month is tested before days_in_month is called, because that function indexes a table with
  // it. Reordering these conditions would let a bad month reach the table.
  if (year < kMinYear || year > kMaxYear || month < 1 || month > 12 || day < 1 ||
      day > days_in_month(year, month) || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59 || nanosecond < 0 || nanosecond >= kNanosPerSecond) {
    return std::nullopt;
  }
  return LocalDateTime{days_from_civil(year, month, day), hour * 3600 + minute * 60 + second,
                       nanosecond};
}

std::optional<LocalDateTime> from_epoch_seconds(std::int64_t seconds, std::int32_t nanosecond) {
  // Rounding down keeps the second of the day at zero or above before 1970: -1 becomes day -1 and
  // second 86399. The nanosecond is stored as given, without a check.
  std::int64_t days = floor_div(seconds, kSecondsPerDay);
  if (days < min_day() || days > max_day()) return std::nullopt;
  return LocalDateTime{days, static_cast<std::int32_t>(seconds - days * kSecondsPerDay), nanosecond};
}

std::optional<LocalDateTime> add_seconds(const LocalDateTime& t, std::int64_t seconds) {
  // The calendar spans about 1.7e13 seconds, so anything larger leaves it without overflow
  // of the sum below.
  constexpr std::int64_t kLimit = 20'000'000'000'000;
  if (seconds > kLimit || seconds < -kLimit) return std::nullopt;
  // Whole seconds leave the fraction untouched, and from_epoch_seconds refuses a result outside
  // the calendar.
  return from_epoch_seconds(t.epoch_seconds() + seconds, t.nanosecond);
}

std::optional<LocalDateTime> add_months(const LocalDateTime& t, std::int64_t months) {
  // No valid date can move further than the whole calendar, so larger counts are refused before
  // the sum below could overflow.
  constexpr std::int64_t kLimit = 12 * (kMaxYear - kMinYear + 1);
  if (months > kLimit || months < -kLimit) return std::nullopt;
  CivilDate d = t.date();
  // Months are numbered in one sequence, so a carry between years needs no special case. January
  // 2024 is 24288; one month less is 24287, which divides into 2023 and remainder 11, December.
  std::int64_t index = d.year * 12 + (d.month - 1) + months;
  std::int64_t year = floor_div(index, 12);
  int month = static_cast<int>(floor_mod(index, 12)) + 1;
  if (year < kMinYear || year > kMaxYear) return std::nullopt;
  // The day is cut to the length of the target month: 31 January 2024 plus one month is 29
  // February. Adding the months back the other way therefore need not return the starting date.
  int day = std::min(d.day, days_in_month(year, month));
  return LocalDateTime{days_from_civil(year, month, day), t.second_of_day, t.nanosecond};
}

// The result is b minus a, negative when b is earlier. From 10.75 s to 12.25 s the whole seconds
// differ by 2 and the fractions by -0.5, so the answer is 1; with the arguments swapped it is -1.
std::int64_t diff_seconds(const LocalDateTime& a, const LocalDateTime& b) {
  std::int64_t seconds = b.epoch_seconds() - a.epoch_seconds();
  std::int32_t nanos = b.nanosecond - a.nanosecond;
  // Truncate toward zero: a borrowed second only counts when it changes the sign side.
  if (seconds > 0 && nanos < 0) --seconds;
  if (seconds < 0 && nanos > 0) ++seconds;
  return seconds;
}

std::string write_date(const LocalDateTime& t) {
  std::string out;
  append_date(out, t.date());
  return out;
}

std::string write_plain(const LocalDateTime& t) {
  std::string out;
  append_date(out, t.date());
  out += ' ';
  append_time(out, t);
  return out;
}

// The time must already be shifted to the offset, which is only written here and not applied.
std::string write_rfc3339(const LocalDateTime& local, std::int32_t offset_seconds) {
  std::string out;
  append_date(out, local.date());
  out += 'T';
  append_time(out, local);
  // Offsets of old local mean times carry seconds; the text form holds minutes only.
  std::int32_t minutes = (std::abs(offset_seconds) + 30) / 60;
  out += offset_seconds < 0 ? '-' : '+';
  append_padded(out, minutes / 60, 2);
  out += ':';
  append_padded(out, minutes % 60, 2);
  return out;
}

// Unknown codes, a lone "%" at the end and a "." or "3" not followed by "f" make the whole result
// empty, so a caller never sees half-formatted text.
std::optional<std::string> format(const LocalDateTime& t, std::string_view fmt) {
  std::string out;
  CivilDate d = t.date();
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= fmt.size()) return std::nullopt;
    char code = fmt[++i];
    switch (code) {
      case 'Y': append_year(out, d.year); break;
      // Rounding down keeps the value between 0 and 99 for negative years too: year -1 gives 99.
      case 'y': append_padded(out, floor_mod(d.year, 100), 2); break;
      case 'm': append_padded(out, d.month, 2); break;
      case 'B': out += kMonthNames[static_cast<std::size_t>(d.month - 1)]; break;
      case 'b': out += kMonthNames[static_cast<std::size_t>(d.month - 1)].substr(0, 3); break;
      case 'd': append_padded(out, d.day, 2); break;
      case 'j': append_padded(out, t.day_of_year(), 3); break;
      case 'H': append_padded(out, t.hour(), 2); break;
      // Maps hour 0 to 12 and 13 to 1: (0 + 11) % 12 + 1 = 12 and (13 + 11) % 12 + 1 = 1.
      case 'I': append_padded(out, (t.hour() + 11) % 12 + 1, 2); break;
      case 'M': append_padded(out, t.minute(), 2); break;
      case 'S': append_padded(out, t.second(), 2); break;
      case 'p': out += t.hour() < 12 ? "AM" : "PM"; break;
      case 'P': out += t.hour() < 12 ? "am" : "pm"; break;
      case 'A': out += kWeekdayNames[static_cast<std::size_t>(t.day_of_week())]; break;
      case '%': out += '%'; break;
      case '.':
        if (i + 1 >= fmt.size() || fmt[i + 1] != 'f') return std::nullopt;
        ++i;
        // Writes its own dot, and nothing at all when the fraction is zero, which the same code
        // accepts on reading.
        append_fraction(out, t.nanosecond);
        break;
      case '3':
        if (i + 1 >= fmt.size() || fmt[i + 1] != 'f') return std::nullopt;
        ++i;
        // The rest is cut off, not rounded, so 999,999,999 nanoseconds gives 999 and never carries
        // into the second.
        append_padded(out, t.nanosecond / 1'000'000, 3);
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

std::optional<LocalDateTime> parse_date_with_format(std::string_view text, std::string_view fmt) {
  auto f = read_fields(text, fmt);
  if (!f || !time_fields_valid(*f)) return std::nullopt;
  auto days = resolve_days(*f);
  if (!days) return std::nullopt;
  // Time fields in the text have to be valid but are then dropped, so the result is midnight.
  return LocalDateTime{*days, 0, 0};
}

std::optional<LocalDateTime> parse_datetime_with_format(std::string_view text, std::string_view fmt) {
  auto f = read_fields(text, fmt);
  if (!f || !time_fields_valid(*f)) return std::nullopt;
  auto days = resolve_days(*f);
  HourResult hour = resolve_hour(*f);
  // An hour and a minute are required, while seconds and the fraction default to zero.
  if (!days || !hour.present || !f->minute) return std::nullopt;
  if (f->hour12 && !f->hour24 && !f->pm) return std::nullopt;
  return LocalDateTime{*days, hour.hour * 3600 + *f->minute * 60 + f->second.value_or(0),
                       f->nanosecond.value_or(0)};
}

// Returns the wall-clock time as written with its offset beside it; the two are not combined into
// an instant.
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
  // Nineteen characters cover the date and time, and the minimum of twenty leaves room for at
  // least a "Z". That is why the fixed positions above and the next read need no further length
  // test.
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
    if (!two_digits(s, pos + 1, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !two_digits(s, pos + 4, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The sign covers hours and minutes together: "-03:30" is -(10800 + 1800) = -12600.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // Month, day and clock ranges are checked in here, so 30 February and second 60 are refused at
  // this step.
  auto local = make_local(y_hi * 100 + y_lo, month, day, hour, minute, second, nanos);
  if (!local) return std::nullopt;
  return Rfc3339{*local, offset};
}

std::optional<LocalDateTime> parse_datetime_text(std::string_view text) {
  text = text::trim(text);
  if (text.empty()) return std::nullopt;
  static constexpr std::array<std::string_view, 5> kDateTimeFormats = {
      "%Y-%m-%d %H:%M:%S%.f", "%Y-%m-%dT%H:%M:%S%.f", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S",
      "%d/%m/%Y %H:%M:%S"};
  // The first format that consumes the entire text wins, so the order of the list decides
  // ambiguous input.
  for (std::string_view fmt : kDateTimeFormats) {
    if (auto t = parse_datetime_with_format(text, fmt)) return t;
  }
  // The offset is dropped: "2024-03-15T10:00:00+02:00" gives 10:00. Such texts get this far
  // because the formats above refuse the leftover zone part.
  if (auto r = parse_rfc3339(text)) return r->local;
  // Day first before month first: 03/04/2024 is the 3rd of April.
  static constexpr std::array<std::string_view, 4> kDateFormats = {"%Y-%m-%d", "%d/%m/%Y",
                                                                   "%m/%d/%Y", "%Y/%m/%d"};
  for (std::string_view fmt : kDateFormats) {
    // A text that is impossible with the day first falls through to the next format: "03/14/2024"
    // has no month 14, so it is read as 14 March. The result is midnight.
    if (auto t = parse_date_with_format(text, fmt)) return t;
  }
  return std::nullopt;
}

bool is_known_zone(std::string_view name) {
  // The search needs the table in byte order; a name inserted out of place could make itself or
  // its neighbours impossible to find.
  return std::binary_search(std::begin(kZoneNames), std::end(kZoneNames), name);
}

// Finds the UTC instant of a wall-clock time. A time skipped by a forward change has none and
// carries 0 as a placeholder; a time that occurs twice yields the earlier instant. Empty means
// that the zone is unknown or its data failed.
std::optional<ZoneResolution> resolve_local(std::string_view zone, const LocalDateTime& local) {
  const date::time_zone* tz = locate(zone);
  if (tz == nullptr) return std::nullopt;
  std::int64_t local_seconds = local.epoch_seconds();
  date::local_info info;
  try {
    info = tz->get_info(date::local_seconds{std::chrono::seconds{local_seconds}});
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The second period is filled in only when the time is skipped or repeated, so it is looked at
  // only then.
  bool by_rule = open_ended(info.first) || (info.result != date::local_info::unique && open_ended(info.second));
  if (by_rule && footer_of(zone) && footer_of(zone)->has_dst) {
    // Past the listed transitions: try the offsets in force a day either side; each that maps
    // back onto itself gives one instant of this wall-clock time.
    std::optional<std::int64_t> earliest;
    int found = 0;
    std::int64_t last = 0;
    // The probes treat the local time as if it were UTC, and a whole day on either side outweighs
    // that error. They pick up the offsets before and after a nearby change.
    for (std::int64_t probe : {local_seconds - kSecondsPerDay, local_seconds + kSecondsPerDay}) {
      auto offset = offset_at(tz, zone, probe);
      if (!offset) return std::nullopt;
      std::int64_t utc = local_seconds - *offset;
      // A candidate counts only if its offset is really in force at the instant it leads to. New
      // York at 02:30 on 11 March 2040 gives 07:30 and 06:30 UTC around a change at 07:00, and
      // neither agrees, so the time is skipped. The second test drops the duplicate when both
      // probes give the same offset.
      if (offset_at(tz, zone, utc) != offset || (found > 0 && utc == last)) continue;
      earliest = earliest ? std::min(*earliest, utc) : utc;
      last = utc;
      ++found;
    }
    if (found == 0) return ZoneResolution{LocalKind::Skipped, 0};
    // For 01:30 on 4 November 2040 in New York, 05:30 and 06:30 UTC both hold, and the earlier one
    // is returned as repeated.
    return ZoneResolution{found == 1 ? LocalKind::Unique : LocalKind::Repeated, *earliest};
  }
  switch (info.result) {
    case date::local_info::unique:
      return ZoneResolution{LocalKind::Unique, local_seconds - info.first.offset.count()};
    case date::local_info::nonexistent:
      return ZoneResolution{LocalKind::Skipped, 0};
    default:
      return ZoneResolution{LocalKind::Repeated,
                            std::min(local_seconds - info.first.offset.count(),
                                     local_seconds - info.second.offset.count())};
  }
}

// Going from an instant to an offset is never ambiguous, so no kind is needed here; empty means an
// unknown zone or a failed lookup.
std::optional<std::int32_t> zone_offset_at(std::string_view zone, std::int64_t utc_seconds) {
  const date::time_zone* tz = locate(zone);
  if (tz == nullptr) return std::nullopt;
  return offset_at(tz, zone, utc_seconds);
}

}  // namespace velmora::datetime
