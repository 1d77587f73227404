/*
 * Turns JSON objects into plan rows, one row per object, and resolves report colours from a theme
 * name with the other settings left at their defaults.
 */
#pragma once
// Rows for the report suites, built from JSON objects (members as fields in member order).
#include <vector>

#include "base/json.h"
#include "nodes/report_generator/report_settings.h"
#include "plan/row.h"
#include "plan/value.h"

namespace velmora::nodes::report_generator::test {

inline std::vector<plan::Row> report_rows(const json::Json& objects) {
  std::vector<plan::Row> rows;
  for (const json::Json& o : objects) {
    plan::Row row = plan::new_empty_row();
    for (auto it = o.begin(); it != o.end(); ++it) plan::put_row_field(row, it.key(), plan::value_from_json(it.value()));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Wraps the object in a one-element array, so report_rows yields one row and front() has an
// element to return.
inline plan::Row report_row(const json::Json& object) { return report_rows(json::Json::array({object})).front(); }

inline ReportColours report_colours(std::string theme = "blue") {
  ReportSettings s;
  s.color_theme = std::move(theme);
  return select_report_colours(s);
}

}  // namespace velmora::nodes::report_generator::test
