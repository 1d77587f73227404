#pragma once
// Shared pieces of the file-reader suites: a spec from props, and a reader run that keeps
// every delivered row as "name=Kind:text" lines.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formats/file_format_spec.h"
#include "formats/file_reader.h"
#include "runtime/runtime.h"
#include "support/show_value.h"

namespace velmora::testing {

inline formats::FileFormatSpec spec_from_props(const std::string& props_json, std::string_view format = "csv") {
  auto doc = json::parse(R"({"props":)" + props_json + "}");
  EXPECT_TRUE(doc.ok()) << doc.error();
  auto node_spec = plan::read_node_spec(*doc);
  EXPECT_TRUE(node_spec.ok());
  auto spec = formats::parse_file_format_spec(*node_spec, format);
  EXPECT_TRUE(spec.ok()) << spec.error();
  return spec.ok() ? *spec : formats::FileFormatSpec{};
}

inline std::string show_row(const plan::Row& row) {
  std::string out;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i > 0) out += " | ";
    out += row.names()[i] + "=" + show_value(row.values[i]);
  }
  return out;
}

struct ReadOutcome {
  std::vector<plan::Row> rows;
  std::vector<std::string> warnings;
  std::string error;  // empty on success
  std::uint64_t remaining = 0;

  std::vector<std::string> shown() const {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(show_row(r));
    return out;
  }
};

inline ReadOutcome read_all(const std::string& path, const formats::FileFormatSpec& spec,
                            std::uint64_t remaining = UINT64_MAX, std::size_t stop_after = SIZE_MAX) {
  ReadOutcome out;
  out.remaining = remaining;
  auto result = formats::read_file_rows(
      path, spec, out.remaining,
      [&](plan::Row row) {
        if (out.rows.size() >= stop_after) return false;
        out.rows.push_back(std::move(row));
        return true;
      },
      out.warnings);
  if (!result) out.error = result.error();
  return out;
}

// A read of a file: its props, budget and stop, and the rows and failure it gives.
struct ReadCase {
  std::string path;
  std::string props;
  std::uint64_t remaining;
  std::size_t stop_after;
  std::size_t rows;
  std::string error;  // its start
};

// Each case read by one thread alone, and again with a runtime, whose blocking pool a reader
// may work ahead on: the same rows, warnings, failure and budget left either way, and the rows
// and failure the case says.
inline void expect_alike_with_runtime(const std::vector<ReadCase>& cases, std::string_view format) {
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.path + " " + c.props + " " + std::to_string(c.remaining) + " " + std::to_string(c.stop_after));
    const ReadOutcome alone = read_all(c.path, spec_from_props(c.props, format), c.remaining, c.stop_after);
    ReadOutcome ahead;
    {
      runtime::Runtime rt(2);
      ahead = read_all(c.path, spec_from_props(c.props, format), c.remaining, c.stop_after);
    }
    EXPECT_EQ(alone.rows.size(), c.rows);
    EXPECT_TRUE(alone.error.starts_with(c.error) && alone.error.empty() == c.error.empty()) << alone.error;
    EXPECT_EQ(ahead.shown(), alone.shown());
    EXPECT_EQ(ahead.warnings, alone.warnings);
    EXPECT_EQ(ahead.error, alone.error);
    EXPECT_EQ(ahead.remaining, alone.remaining);
  }
}

}  // namespace velmora::testing
