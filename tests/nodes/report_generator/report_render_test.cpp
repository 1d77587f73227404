// Every report body opened in a real headless browser (Debian's chromium, installed by
// scripts/setup.sh --tests): each page must load and paint a screenshot without a console message.
// A machine without chromium fails here rather than skipping. With VELMORA_REPORT_SCREENSHOTS
// set to a folder, the screenshots are kept there to be looked at.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include <fmt/format.h>

#include "nodes/report_generator/report_document.h"
#include "report_test_rows.h"
#include "support/temp_dir.h"

namespace velmora::nodes::report_generator::test {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Takes the first PATH folder that holds an executable chromium, as a shell would, and searches
// /usr/bin when PATH is unset. An empty result means that none was found.
std::string chromium_path() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir) / "chromium";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// A file that does not exist reads as an empty string, so a screenshot that was not written shows
// up in the size check further down.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(ReportRendering, EveryBodyRendersInAHeadlessBrowser) {
  const std::string chromium = chromium_path();
  ASSERT_FALSE(chromium.empty()) << "chromium is not installed: run scripts/setup.sh --tests";
  velmora::test::TempDir dir;
  // Null when the variable is unset, in which case the images vanish with the temporary folder.
  const char* keep = std::getenv("VELMORA_REPORT_SCREENSHOTS");

  Json rows = Json::array();
  const char* months[] = {"Jan", "Feb", "Mar", "Apr <script>alert(1)</script>", "May", "Jun"};
  // The sales come out as 1000, 1450, 2500, 2950, 4000 and 4450, so the "over 3000" rule below
  // marks just May and June. The third row is invalid with an error and the fourth has the warn
  // level, which brings several data-quality styles onto the page.
  for (int i = 0; i < 6; ++i) {
    rows.push_back({{"month", months[i]}, {"sales", 1000 + 750 * i - 300 * (i % 2)}, {"region", i % 2 ? "south" : "north"},
                    {"_dq", {{"score", 0.5 + 0.1 * i}, {"valid", i != 2}, {"level", i == 3 ? "warn" : "ok"},
                             {"issues", Json::array({{{"field", "sales"}, {"severity", i == 2 ? "error" : "info"},
                                                      {"message", "check \"sales\""}}})}}}});
  }
  const auto data = report_rows(rows);
  struct Case {
    const char* template_id;
    const char* theme;
  };
  // Six templates are spread over the four themes, so each theme is painted at least once without
  // running all the combinations.
  const Case cases[] = {{"table", "blue"},      {"summary", "green"}, {"bar_chart", "orange"},
                        {"line_chart", "blue"}, {"pie_chart", "dark"}, {"mixed", "dark"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.template_id);
    ReportSettings s;
    s.template_id = c.template_id;
    s.color_theme = c.theme;
    s.title = "Sales <2026>";
    s.subtitle = "by month";
    s.chart_x_field = "month";
    s.chart_y_field = "sales";
    s.chart_title = "sales by month";
    s.kpi_fields = {"sales", "region"};
    s.columns = parse_report_columns(
        R"([{"field":"month"},{"field":"sales","type":"currency","total":"sum",
             "rules":[{"condition":"gt","value":"3000","style":"success","icon":"arrow_up"}]},{"field":"region"}])");
    // A fixed date keeps the pages the same from one run to the next.
    const std::string html = build_html_report(data, s, select_report_colours(s), *datetime::make_local(2026, 12, 15));
    const fs::path page = dir.path() / fmt::format("{}.html", c.template_id);
    const fs::path shot = dir.path() / fmt::format("{}.png", c.template_id);
    const fs::path log = dir.path() / fmt::format("{}.log", c.template_id);
    // The unnamed stream is closed at the end of this statement, so the page is complete on disk
    // before the browser opens it.
    std::ofstream(page, std::ios::binary) << html;
    // Logging goes to stderr, which is redirected to the log file; that is how console messages
    // reach the search for CONSOLE below. The paths are in single quotes because the command
    // passes through a shell.
    const std::string command = fmt::format(
        "'{}' --headless --no-sandbox --disable-gpu --hide-scrollbars --no-first-run --enable-logging=stderr --v=0 "
        "--user-data-dir='{}' --window-size=1000,1100 --screenshot='{}' 'file://{}' >/dev/null 2>'{}'",
        chromium, (dir.path() / "profile").string(), shot.string(), page.string(), log.string());
    const int status = std::system(command.c_str());
    const std::string output = read_all(log);
    // The log is read before this check so that a failed start prints the browser's own output.
    ASSERT_EQ(status, 0) << output;
    const std::string png = read_all(shot);
    // The size rules out a missing or nearly empty image; the next check compares the eight-byte
    // PNG signature.
    ASSERT_GT(png.size(), 2000u) << output;
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(output.find("CONSOLE"), std::string::npos) << output;
    // The file names come from the template ids, so a later run replaces the earlier images. The
    // folder must already exist, since copy_file does not create it.
    if (keep) fs::copy_file(shot, fs::path(keep) / shot.filename(), fs::copy_options::overwrite_existing);
  }
}

}  // namespace
}  // namespace velmora::nodes::report_generator::test
