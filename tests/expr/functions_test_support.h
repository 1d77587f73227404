#pragma once
// Helpers for the extended-function tables: short value builders and a runner that shows the
// kind and text of a mismatching result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expr/extended_functions.h"
#include "base/json.h"
#include "plan/value.h"

namespace velmora::expr::testing {

using plan::Value;

inline Value N() { return Value::null(); }
inline Value B(bool b) { return Value::boolean(b); }
inline Value I(std::int64_t i) { return Value::integer(i); }
inline Value F(double d) { return Value::floating(d); }
inline Value S(std::string s) { return Value::string(std::move(s)); }
inline Value D(std::string s) { return Value::date(std::move(s)); }
inline Value DT(std::string s) { return Value::date_time(std::move(s)); }
inline Value Dec(std::string_view s) { return Value::decimal(*plan::Decimal::parse(s)); }
inline Value J(std::string_view text) {
  auto doc = json::parse(text);
  EXPECT_TRUE(doc.ok()) << text;
  return doc.ok() ? Value::json(*doc) : Value::null();
}

inline std::string show(const Value& v) {
  static const char* const kKinds[] = {"Null", "Bool", "Int", "Float", "Decimal", "String", "Date", "DateTime", "Json"};
  return std::string(kKinds[static_cast<int>(v.kind())]) + "(" + plan::value_to_text(v) + ")";
}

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
