/*
 * Turns one listing line into a name, size, kind and time. parse_ftp_list_line hands the line to
 * one parser per form, and each returns nothing at the first part that does not fit, which lets
 * the next one try. In the Unix and DOS forms a regular expression settles the shape first, so the
 * date helpers can pick out digits without checking them again. Nothing is kept between lines
 * except the two compiled patterns.
 */
#include "connectors/ftp_list_line.h"

#include <re2/re2.h>

#include "base/text.h"
#include "base/wall_clock.h"

namespace velmora::connectors {

namespace {

// Listing lines are bytes in whatever encoding the server uses: match them byte by byte.
RE2::Options byte_options() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// Compiled on first use and then shared. The last group takes the rest of the line, so names may
// contain spaces: "-rw-r--r-- 1 ftp ftp 1024 Mar 3 2024 a b.txt" gives size 1024 and name "a
// b.txt".
const RE2& unix_line() {
  static const RE2 re(
      R"(^([\-ld])([\-rwxsStT]{9})\s+(\d+)\s+([^ ]+)\s+([^ ]+)\s+(\d+)\s+([^ ]+\s+\d{1,2}\s+(?:\d{1,2}:\d{1,2}|\d{4}))\s+(.+)$)",
      byte_options());
  return re;
}

// The directory mark and the size are both optional, and the size may contain commas.
const RE2& dos_line() {
  static const RE2 re(R"(^(\d{2}\-\d{2}\-\d{2}\s+\d{2}:\d{2}\s*[AP]M)\s+(<DIR>)?([\d,]*)\s+(.+)$)", byte_options());
  return re;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Twenty digits is the length of the largest 64-bit value; the overflow checks catch twenty-digit
// numbers above it, such as 99999999999999999999.
std::optional<std::uint64_t> read_digits(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, d, &v)) return std::nullopt;
  }
  return v;
}

// No checks here: callers pass short runs of characters already known to be digits.
int read_fixed(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// "%Y%m%d%H%M%S" with an optional "." and fraction digits.
std::optional<datetime::LocalDateTime> read_mlsd_time(std::string_view v) {
  if (v.size() < 14) return std::nullopt;
  for (std::size_t i = 0; i < 14; ++i)
    if (!is_digit(v[i])) return std::nullopt;
  std::int32_t nanos = 0;
  std::string_view rest = v.substr(14);
  if (!rest.empty()) {
    // A point and one to nine digits. The scale drops tenfold per digit: ".25" adds 200,000,000
    // and 50,000,000, giving 250,000,000 ns.
    if (rest.front() != '.' || rest.size() < 2 || rest.size() > 10) return std::nullopt;
    rest.remove_prefix(1);
    std::int32_t scale = 100'000'000;
    for (char c : rest) {
      if (!is_digit(c)) return std::nullopt;
      nanos += (c - '0') * scale;
      scale /= 10;
    }
  }
  return datetime::make_local(read_fixed(v.substr(0, 4)), read_fixed(v.substr(4, 2)), read_fixed(v.substr(6, 2)),
                              read_fixed(v.substr(8, 2)), read_fixed(v.substr(10, 2)), read_fixed(v.substr(12, 2)),
                              nanos);
}

std::optional<FtpListLine> parse_mlsd(std::string_view line) {
  std::string_view facts;
  std::string_view name;
  // A leading space means no facts, so the rest is the name and the defaults stand.
  if (!line.empty() && line.front() == ' ') {
    name = line.substr(1);
  } else {
    // The first "; " ends the facts, so a later one inside the name is kept: "type=file;size=5; a;
    // b" gives the name "a; b".
    std::size_t sep = line.find("; ");
    if (sep == std::string_view::npos) return std::nullopt;
    facts = line.substr(0, sep);
    name = line.substr(sep + 2);
  }
  FtpListLine out;
  out.modified = *datetime::make_local(1970, 1, 1);
  while (!facts.empty()) {
    std::size_t semi = facts.find(';');
    std::string_view fact = facts.substr(0, semi);
    facts = semi == std::string_view::npos ? std::string_view() : facts.substr(semi + 1);
    if (fact.empty()) continue;
    std::size_t eq = fact.find('=');
    // Also turns away a Unix line whose file name contains "; ", leaving it to parse_unix.
    if (eq == std::string_view::npos) return std::nullopt;
    std::string key = text::ascii_lower(fact.substr(0, eq));
    std::string_view value = fact.substr(eq + 1);
    if (key == "type") {
      std::string type = text::ascii_lower(value);
      if (type == "dir" || type == "cdir" || type == "pdir") {
        out.is_dir = true;
      } else if (type == "file" || type == "link") {
        out.is_dir = false;
      } else {
        // An unlisted type refuses the whole line rather than guessing file or directory.
        return std::nullopt;
      }
    } else if (key == "size") {
      if (!value.empty() && value.front() == '+') value.remove_prefix(1);
      auto size = read_digits(value);
      if (!size) return std::nullopt;
      out.size = *size;
    } else if (key == "modify") {
      auto t = read_mlsd_time(value);
      if (!t) return std::nullopt;
      out.modified = *t;
    } else if (key == "unix.mode") {
      // The mode is validated but not stored; facts with other keys are skipped.
      if (value.size() != 3 && value.size() != 4) return std::nullopt;
      for (char c : value)
        if (c < '0' || c > '7') return std::nullopt;
    }
  }
  out.name = std::string(name);
  return out;
}

// Accepts short and full English names in any letter case. 0 means no match, which the caller must
// handle because the pattern allows any word as a month.
int month_number(std::string_view name) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  static constexpr std::string_view kFull[] = {"january", "february", "march",     "april",   "may",      "june",
                                               "july",    "august",   "september", "october", "november", "december"};
  std::string lower = text::ascii_lower(name);
  for (int i = 0; i < 12; ++i)
    if (lower == kMonths[i] || lower == kFull[i]) return i + 1;
  return 0;
}

// "Mar 3 2024" (midnight) or "Mar 3 10:15" (in current_year).
std::optional<datetime::LocalDateTime> read_unix_date(std::string_view text, std::int64_t current_year) {
  std::string_view parts[3];
  int n = 0;
  while (!text.empty() && n < 3) {
    std::size_t start = text.find_first_not_of(" \t\n\v\f\r");
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    std::size_t end = text.find_first_of(" \t\n\v\f\r");
    parts[n++] = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end);
  }
  if (n != 3) return std::nullopt;
  int month = month_number(parts[0]);
  if (month == 0) return std::nullopt;
  int day = read_fixed(parts[1]);
  std::size_t colon = parts[2].find(':');
  if (colon == std::string_view::npos)
    return datetime::make_local(read_fixed(parts[2]), month, day);
  return datetime::make_local(current_year, month, day, read_fixed(parts[2].substr(0, colon)),
                              read_fixed(parts[2].substr(colon + 1)));
}

std::optional<FtpListLine> parse_unix(std::string_view line, std::int64_t current_year) {
  std::string kind, perms, links, owner, group, size, date, name;
  if (!RE2::FullMatch(line, unix_line(), &kind, &perms, &links, &owner, &group, &size, &date, &name))
    return std::nullopt;
  FtpListLine out;
  // The pattern puts no limit on the digits, so an oversized number is refused here.
  auto bytes = read_digits(size);
  if (!bytes) return std::nullopt;
  out.size = *bytes;
  auto t = read_unix_date(date, current_year);
  if (!t) return std::nullopt;
  out.modified = *t;
  out.is_dir = kind == "d";
  if (kind == "l") {
    // Only links lose their target: "cur -> rel/1" becomes "cur", while a plain file may keep an
    // arrow in its name.
    std::size_t arrow = name.find(" -> ");
    if (arrow != std::string::npos) name.resize(arrow);
  }
  out.name = std::move(name);
  return out;
}

// "03-04-24 09:05PM" or "03-04-24 09:05 PM"; two-digit years 00-68 are 20xx, 69-99 19xx.
std::optional<datetime::LocalDateTime> read_dos_date(std::string_view text) {
  int month = read_fixed(text.substr(0, 2));
  int day = read_fixed(text.substr(3, 2));
  int yy = read_fixed(text.substr(6, 2));
  // The date parts sit at fixed offsets, but the space before the time varies, so the hour is
  // found by stepping back from the colon.
  std::size_t colon = text.find(':');
  int hour = read_fixed(text.substr(colon - 2, 2));
  int minute = read_fixed(text.substr(colon + 1, 2));
  bool pm = text.find("PM") != std::string_view::npos;
  if (hour < 1 || hour > 12) return std::nullopt;
  // Twelve wraps to 0 before the afternoon offset is added: 12:30AM is 0:30, 12:30PM is 12:30,
  // 09:05PM is 21:05.
  hour = hour % 12 + (pm ? 12 : 0);
  std::int64_t year = yy < 69 ? 2000 + yy : 1900 + yy;
  return datetime::make_local(year, month, day, hour, minute);
}

std::optional<FtpListLine> parse_dos(std::string_view line) {
  std::string date, dir, size, name;
  if (!RE2::FullMatch(line, dos_line(), &date, &dir, &size, &name)) return std::nullopt;
  FtpListLine out;
  auto t = read_dos_date(date);
  if (!t) return std::nullopt;
  out.modified = *t;
  out.is_dir = !dir.empty();
  if (!out.is_dir) {
    // Thousands separators are dropped: "1,024" is 1024.
    std::string digits;
    for (char c : size)
      if (c != ',') digits += c;
    if (!digits.empty()) {
      auto bytes = read_digits(digits);
      if (!bytes) return std::nullopt;
      out.size = *bytes;
    }
  }
  out.name = std::move(name);
  return out;
}

}  // namespace

std::optional<FtpListLine> parse_ftp_list_line(std::string_view line, std::int64_t current_year) {
  if (auto m = parse_mlsd(line)) return m;
  // Unix and DOS lines cannot be confused, since one starts with a letter or dash and the other
  // with a digit.
  if (auto u = parse_unix(line, current_year)) return u;
  return parse_dos(line);
}

std::optional<FtpListLine> parse_ftp_list_line(std::string_view line) {
  // A failed clock reading falls back to 1970.
  const std::optional<datetime::LocalDateTime> now = wall_clock::utc_now();
  return parse_ftp_list_line(line, now ? now->date().year : 1970);
}

std::string utc_rfc3339(const datetime::LocalDateTime& t) { return datetime::write_rfc3339(t, 0); }

}  // namespace velmora::connectors
