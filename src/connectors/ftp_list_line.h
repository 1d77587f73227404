#pragma once
// One line of an FTP directory listing, in the machine-readable MLSD form, the Unix long form
// or the DOS form. Times are taken as UTC.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/datetime.h"

namespace velmora::connectors {

struct FtpListLine {
  std::string name;  // as the server reported it (may hold "/")
  std::uint64_t size = 0;
  bool is_dir = false;
  datetime::LocalDateTime modified;  // UTC
};

// Tries the three forms in that order; nothing when the line fits none (for example the
// "total 12" line that opens many Unix listings). current_year fills Unix dates that carry a
// time instead of a year.
std::optional<FtpListLine> parse_ftp_list_line(std::string_view line, std::int64_t current_year);
// The same with the current year of the UTC clock.
std::optional<FtpListLine> parse_ftp_list_line(std::string_view line);

// "2024-03-04T21:05:00+00:00", with 3, 6 or 9 fraction digits only when there is a fraction.
std::string utc_rfc3339(const datetime::LocalDateTime& t);

}  // namespace velmora::connectors
