#pragma once
// Helpers for the extended-function tables: a runner that shows the kind and text of a
// mismatching result (the value builders are the expression suites' own).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expr/expr_test_support.h"
#include "expr/extended_functions.h"
#include "plan/value.h"

namespace velmora::expr::testing {

inline Value call(std::string_view name, std::vector<Value> args) {
  auto result = call_extended_function(name, args);
  EXPECT_TRUE(result.has_value()) << name << " is not handled";
  return result.value_or(Value::null());
}

struct Case {
  std::string name;
  std::vector<Value> args;
  Value expected;
};

inline void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string shown_args;
    for (const Value& a : c.args) shown_args += show(a) + " ";
    Value got = call(c.name, c.args);
    EXPECT_EQ(show(got), show(c.expected)) << c.name << " " << shown_args;
    EXPECT_TRUE(got == c.expected) << c.name << " " << shown_args << "-> " << show(got);
  }
}

}  // namespace velmora::expr::testing
