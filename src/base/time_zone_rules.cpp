// Local times in a named zone: the system tzdata, with each zone's POSIX rule applied past
// its last listed transition.
#include "base/datetime.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <string>

#include <date/tz.h>

#include "base/datetime_detail.h"

namespace velmora::datetime {

using detail::floor_div;
using detail::floor_mod;
using detail::is_digit;

namespace {

const date::time_zone* locate(std::string_view zone) {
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
  char kind = 'M';  // 'M' month.week.weekday, 'J' day 1-365 without Feb 29, 'N' day 0-365
  int month = 0;
  int week = 0;
  int weekday = 0;
  int day = 0;
  std::int32_t time = 7200;  // local wall-clock seconds of the change
};

struct PosixZone {
  std::int32_t std_offset = 0;  // seconds east of UTC
  std::int32_t dst_offset = 0;
  bool has_dst = false;
  PosixDate start;
  PosixDate end;
};

class PosixReader {
 public:
  explicit PosixReader(std::string_view s) : s_(s) {}

  std::optional<PosixZone> read() {
    PosixZone z;
    auto std_west = name() ? offset() : std::nullopt;
    if (!std_west) return std::nullopt;
    z.std_offset = -*std_west;
    if (at_end()) return z;
    if (!name()) return std::nullopt;
    z.has_dst = true;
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
    if (eat('<')) {
      std::size_t close = s_.find('>', pos_);
      if (close == std::string_view::npos) return false;
      pos_ = close + 1;
      return true;
    }
    std::size_t begin = pos_;
    while ((peek() >= 'A' && peek() <= 'Z') || (peek() >= 'a' && peek() <= 'z')) ++pos_;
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
    int sign = 1;
    if (eat('-')) {
      sign = -1;
    } else {
      eat('+');
    }
    auto h = number(3);
    if (!h || *h > 167) return std::nullopt;
    std::int32_t seconds = *h * 3600;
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
  if (d.kind == 'J') {
    int month = 1;
    int day = d.day;
    while (day > days_in_month(2001, month)) day -= days_in_month(2001, month++);
    return days_from_civil(year, month, day);
  }
  if (d.kind == 'N') return days_from_civil(year, 1, 1) + d.day;
  std::int64_t first = days_from_civil(year, d.month, 1);
  int first_weekday = static_cast<int>(floor_mod(first + 4, 7));
  int day = 1 + (d.weekday - first_weekday + 7) % 7 + (d.week - 1) * 7;
  while (day > days_in_month(year, d.month)) day -= 7;
  return first + day - 1;
}

std::int32_t posix_offset_at(const PosixZone& z, std::int64_t utc) {
  if (!z.has_dst) return z.std_offset;
  std::int64_t year = civil_from_days(floor_div(utc, kSecondsPerDay)).year;
  std::int64_t start = rule_day(z.start, year) * kSecondsPerDay + z.start.time - z.std_offset;
  std::int64_t end = rule_day(z.end, year) * kSecondsPerDay + z.end.time - z.dst_offset;
  bool dst = start < end ? (utc >= start && utc < end) : !(utc >= end && utc < start);
  return dst ? z.dst_offset : z.std_offset;
}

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
  std::size_t start = content.rfind('\n', content.size() - 2);
  if (start == std::string::npos) return std::nullopt;
  std::string_view footer(content.data() + start + 1, content.size() - start - 2);
  if (footer.empty()) return std::nullopt;
  return PosixReader(footer).read();
}

const std::optional<PosixZone>& footer_of(std::string_view zone) {
  static std::mutex mutex;
  static std::map<std::string, std::optional<PosixZone>, std::less<>> cache;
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
      const auto& footer = footer_of(zone);
      if (footer && footer->has_dst) return posix_offset_at(*footer, utc);
    }
    return static_cast<std::int32_t>(info.offset.count());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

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
  bool by_rule = open_ended(info.first) || (info.result != date::local_info::unique && open_ended(info.second));
  if (by_rule && footer_of(zone) && footer_of(zone)->has_dst) {
    // Past the listed transitions: try the offsets in force a day either side; each that maps
    // back onto itself gives one instant of this wall-clock time.
    std::optional<std::int64_t> earliest;
    int found = 0;
    std::int64_t last = 0;
    for (std::int64_t probe : {local_seconds - kSecondsPerDay, local_seconds + kSecondsPerDay}) {
      auto offset = offset_at(tz, zone, probe);
      if (!offset) return std::nullopt;
      std::int64_t utc = local_seconds - *offset;
      if (offset_at(tz, zone, utc) != offset || (found > 0 && utc == last)) continue;
      earliest = earliest ? std::min(*earliest, utc) : utc;
      last = utc;
      ++found;
    }
    if (found == 0) return ZoneResolution{LocalKind::Skipped, 0};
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

std::optional<std::int32_t> zone_offset_at(std::string_view zone, std::int64_t utc_seconds) {
  const date::time_zone* tz = locate(zone);
  if (tz == nullptr) return std::nullopt;
  return offset_at(tz, zone, utc_seconds);
}

}  // namespace velmora::datetime
