#pragma once
// Small builders of the documents, rows and values tests write out.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "plan/row.h"
#include "plan/value.h"

namespace velmora::testing {

// A JSON document written in the test; one that does not parse fails the test.
inline json::Json doc(std::string_view text) {
  auto r = json::parse(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? *r : json::Json();
}

inline plan::Row make_row(std::initializer_list<std::pair<const char*, plan::Value>> fields) {
  plan::Row row = plan::new_empty_row();
  for (const auto& [name, v] : fields) plan::put_row_field(row, name, v);
  return row;
}

inline plan::Value dec(std::string_view text) { return plan::Value::decimal(*plan::Decimal::parse(text)); }

}  // namespace velmora::testing
