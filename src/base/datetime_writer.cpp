// The text forms of dates and times, and the strftime-style writer.
#include "base/datetime.h"

#include <cstdlib>
#include <string>

#include "base/datetime_detail.h"

namespace velmora::datetime {

using detail::floor_mod;
using detail::kMonthNames;
using detail::kWeekdayNames;

namespace {

// Width is a minimum: 7 in width 2 gives "07", while a longer number is written whole and not cut.
void append_padded(std::string& out, std::int64_t value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

// Years 0 to 9999 take four digits. Later ones get a plus sign, as in "+12024", which %Y of the
// reader takes back with its sign.
void append_year(std::string& out, std::int64_t year) {
  if (year > 9999) {
    out += '+';
    out += std::to_string(year);
  } else if (year < 0) {
    // The sign goes out before the padding so that the zeros follow it: year -44 is "-0044", where
    // padding the signed number would give "0-44".
    out += '-';
    append_padded(out, -year, 4);
  } else {
    append_padded(out, year, 4);
  }
}

// ".250", ".250001", ".250000001": the fewest of 3, 6 or 9 digits that hold the fraction.
void append_fraction(std::string& out, std::int32_t nanos) {
  // A whole second has no fraction and no point, which the reader's %.f accepts as well.
  if (nanos == 0) return;
  out += '.';
  if (nanos % 1'000'000 == 0) {
    // Padding restores the zeros lost by the division: 5000000 ns is 5 ms and is written ".005".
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

}  // namespace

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

// The local time is written as given; the offset is only appended, so the caller must pass a time
// already in that zone. Zero is written "+00:00", not "Z".
std::string write_rfc3339(const LocalDateTime& local, std::int32_t offset_seconds) {
  std::string out;
  append_date(out, local.date());
  out += 'T';
  append_time(out, local);
  // Offsets of old local mean times carry seconds; the text form holds minutes only.
  std::int32_t minutes = (std::abs(offset_seconds) + 30) / 60;
  // The sign is taken from the offset because the minutes hold its size only: -19800 gives 330
  // minutes and "-05:30".
  out += offset_seconds < 0 ? '-' : '+';
  append_padded(out, minutes / 60, 2);
  out += ':';
  append_padded(out, minutes % 60, 2);
  return out;
}

// Gives nullopt for an unknown code or a cut one, and the text built so far is dropped. Other
// characters are copied as they are.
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
    // Moves i onto the code letter; the loop's own step then passes it.
    char code = fmt[++i];
    switch (code) {
      case 'Y': append_year(out, d.year); break;
      case 'y': append_padded(out, floor_mod(d.year, 100), 2); break;
      case 'm': append_padded(out, d.month, 2); break;
      // Months count from 1, the table from 0.
      case 'B': out += kMonthNames[static_cast<std::size_t>(d.month - 1)]; break;
      case 'b': out += kMonthNames[static_cast<std::size_t>(d.month - 1)].substr(0, 3); break;
      case 'd': append_padded(out, d.day, 2); break;
      case 'j': append_padded(out, t.day_of_year(), 3); break;
      case 'H': append_padded(out, t.hour(), 2); break;
      // Maps 0 to 12, 12 to 12 and 13 to 1: (13 + 11) % 12 + 1 = 1.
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
        // The point belongs to the fraction and vanishes with it, so a format should not put its
        // own point before %.f.
        append_fraction(out, t.nanosecond);
        break;
      case '3':
        if (i + 1 >= fmt.size() || fmt[i + 1] != 'f') return std::nullopt;
        ++i;
        // Cuts instead of rounding: 999999999 ns gives "999", which cannot carry into the second.
        append_padded(out, t.nanosecond / 1'000'000, 3);
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace velmora::datetime
