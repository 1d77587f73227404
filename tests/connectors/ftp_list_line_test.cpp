/*
 * Runs single lines of a directory listing through parse_ftp_list_line and compares each outcome
 * with a table row. The rows cover machine-readable facts, the Unix long form and the DOS form,
 * with lines that must be refused mixed in. A refused row ends at the empty result, and the others
 * go on to name, size, folder flag and time.
 */
#include "connectors/ftp_list_line.h"

#include <gtest/gtest.h>


namespace velmora::connectors {
namespace {

struct LineCase {
  const char* line;
  const char* name;  // nullptr: the line fits no form
  // Stays 0 in accepted rows whose line states no size, such as the DOS "<DIR>" row.
  std::uint64_t size;
  bool is_dir;
  // RFC 3339 text in UTC. A line without a time is expected at the epoch, 1970-01-01. In refused
  // rows it is nullptr, which the loop must not compare.
  const char* modified;
};

TEST(FtpListLine, ReadsTheThreeFormsAndRefusesTheRest) {
  const LineCase cases[] = {
      // Machine-readable facts; names and type values in any case, "+" before a size.
      {"type=file;size=120;modify=20240304210500; a.csv", "a.csv", 120, false, "2024-03-04T21:05:00+00:00"},
      {"Type=DIR;Modify=20240304210500.25; logs", "logs", 0, true, "2024-03-04T21:05:00.250+00:00"},
      {"type=cdir; .", ".", 0, true, "1970-01-01T00:00:00+00:00"},
      {"type=pdir;unix.mode=0755; ..", "..", 0, true, "1970-01-01T00:00:00+00:00"},
      {"size=+7;perm=r; sub/file.txt", "sub/file.txt", 7, false, "1970-01-01T00:00:00+00:00"},
      {"type=link;size=3; l", "l", 3, false, "1970-01-01T00:00:00+00:00"},
      {" no facts.txt", "no facts.txt", 0, false, "1970-01-01T00:00:00+00:00"},
      {"modify=20240304210500.123456789; f", "f", 0, false, "2024-03-04T21:05:00.123456789+00:00"},
      {"type=socket; s", nullptr, 0, false, nullptr},
      {"size=12a; s", nullptr, 0, false, nullptr},
      {"modify=2024; s", nullptr, 0, false, nullptr},
      {"unix.mode=75; s", nullptr, 0, false, nullptr},
      {"unix.mode=0799; s", nullptr, 0, false, nullptr},
      // Unix long form.
      {"drwxr-xr-x 2 u g 4096 Mar 3 10:15 logs", "logs", 4096, true, "2025-03-03T10:15:00+00:00"},
      {"-rw-r--r--    1 0        0               6 Dec 14  2023 a file.txt", "a file.txt", 6, false,
       "2023-12-14T00:00:00+00:00"},
      {"lrwxrwxrwx 1 u g 11 Jan 01 2020 current -> releases/7", "current", 11, false, "2020-01-01T00:00:00+00:00"},
      {"total 12", nullptr, 0, false, nullptr},
      // DOS form.
      {"03-04-24 09:05PM <DIR> old", "old", 0, true, "2024-03-04T21:05:00+00:00"},
      {"12-31-99 12:00AM 1,024 report.txt", "report.txt", 1024, false, "1999-12-31T00:00:00+00:00"},
      {"01-02-03 07:08 AM 5 x", "x", 5, false, "2003-01-02T07:08:00+00:00"},
      {"", nullptr, 0, false, nullptr},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    // The 2025 supplies the year where a Unix line shows a clock time instead: "Mar 3 10:15"
    // becomes 2025-03-03T10:15, while "Dec 14  2023" keeps its own year.
    auto got = parse_ftp_list_line(c.line, 2025);
    if (!c.name) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->size, c.size);
    EXPECT_EQ(got->is_dir, c.is_dir);
    EXPECT_EQ(utc_rfc3339(got->modified), c.modified);
  }
}

}  // namespace
}  // namespace velmora::connectors
