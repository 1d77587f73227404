// Partition keys and file names: sanitising, date keys, the template, and the numbered names.
#include "nodes/sink_file/sink_file_paths.h"

#include <gtest/gtest.h>

#include "base/numbered_path.h"

namespace velmora::nodes::sink_file {
namespace {

// Pins the text that row values and a fixed local time turn into when they become parts of an
// output path. Results are compared with fixed text, except for the random ids. The tests share no
// state, so they can run in any order.
TEST(SinkFilePaths, SanitizedPartitionValues) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b", "a_b"}, {"x:y", "x_y"}, {" a ", "a"}, {"*?|", "___"}, {"", "_empty"}, {"...", "_."},
      {"Straße 9=ü.x", "Straße 9=ü.x"}, {"٣-日本", "٣-日本"}, {"a\tb", "a_b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_partition_value(in), out) << in;
}

TEST(SinkFilePaths, DateKeys) {
  // The date is taken as written, without applying the offset: 23:30 at -02:00 is already 2 May in
  // UTC, yet the key stays 2024-05-01.
  EXPECT_EQ(date_partition_key("2024-05-01T23:30:00-02:00", "%Y-%m-%d"), "2024-05-01");
  EXPECT_EQ(date_partition_key(" 2024-05-01 07:15 ", "%Y-%m-%d_%H"), "2024-05-01_07");
  EXPECT_EQ(date_partition_key("2024-05-01 07:15:09.5", "%Y-%m"), "2024-05");
  EXPECT_EQ(date_partition_key("2024-05-01", "%Y"), "2024");
  EXPECT_EQ(date_partition_key("01/05/2024", "%Y-%m-%d"), std::nullopt);
}

TEST(SinkFilePaths, TemplateAndNumberedNames) {
  const auto t = *datetime::make_local(2024, 3, 5, 14, 7, 9);
  const std::string key = "7";
  EXPECT_EQ(expand_file_name_template("/o/${date}/r_${datetime}.csv", nullptr, t), "/o/2024-03-05/r_2024-03-05_14-07-09.csv");
  EXPECT_EQ(expand_file_name_template("/o/report.csv", &key, t), "/o/report_7.csv");
  // The key goes before the first dot of the name, not the last. Dots in directories and a leading
  // dot do not count, so .env.x gets its suffix at the end.
  EXPECT_EQ(expand_file_name_template("/o/report.2024.csv", &key, t), "/o/report_7.2024.csv");
  EXPECT_EQ(expand_file_name_template("/o.d/report", &key, t), "/o.d/report_7");
  EXPECT_EQ(expand_file_name_template("/o/.env.x", &key, t), "/o/.env.x_7");
  EXPECT_EQ(expand_file_name_template("C:\\o\\a.csv", &key, t), "C:\\o\\a_7.csv");
  // A template that places the key itself gets no suffix.
  EXPECT_EQ(expand_file_name_template("/o/${partition}/a.csv", &key, t), "/o/7/a.csv");
  const std::string u = expand_file_name_template("${uuid}|${uuid}", nullptr, t);
  // Two ids of 36 characters plus the bar make 73; each placeholder must get its own id.
  EXPECT_EQ(u.size(), 73u);
  EXPECT_NE(u.substr(0, 36), u.substr(37));
  EXPECT_EQ(files::make_numbered_path("/d/a.tar.gz", 3), "/d/a_3.tar.gz");
  EXPECT_EQ(files::make_numbered_path("/d/.env", 3), "/d/.env_3");
  // A backslash does not separate here: the whole path is the name.
  EXPECT_EQ(files::make_numbered_path("C:\\o.d\\a.csv", 1), "C:\\o_1.d\\a.csv");
}

}  // namespace
}  // namespace velmora::nodes::sink_file
