// Filter conditions: reading and preparing the plan with its exact messages, and the verdict
// of each operator, template and mode for rows with present, missing and Null fields.
#include "nodes/filter/filter_conditions.h"

#include <ctime>

#include <gtest/gtest.h>

namespace velmora::nodes::filter {
namespace {

using json::Json;
using plan::Value;

// Builds rows and JSON plans by hand and checks what the filter decides about them. verdict()
// takes a plan through its three steps in order, read_filter_plan, prepare_filter_conditions and
// eval_filter_condition, and turns the outcome of whichever step ends it into text, so one string
// column in a table can hold a verdict or an error. visual() and templated() wrap clauses or
// template parameters into a plan with one condition. The preparation test calls the first two
// steps itself, because there the refusal is the result, and the last test also calls the date
// parser directly.
plan::Row make_row(std::vector<std::pair<std::string, Value>> fields) {
  plan::Row row = plan::new_empty_row();
  for (auto& [name, value] : fields) plan::put_row_field(row, name, std::move(value));
  return row;
}

Value s(const char* t) { return Value::string(t); }

// The verdict of a plan's only condition for the row: "true", "false" or the error.
std::string verdict(const Json& config, const plan::Row& row) {
  auto p = read_filter_plan(config);
  // The prefixes tell the steps apart: "unreadable" for reading and "refused" for preparation,
  // while an evaluation error comes back bare.
  if (!p) return "unreadable: " + p.error();
  auto prepared = prepare_filter_conditions(*p);
  if (!prepared) return "refused: " + prepared.error();
  expr::Variables variables;
  // Index 0 is the one condition that the helpers put into a plan.
  auto v = eval_filter_condition(*prepared, 0, row, variables);
  if (!v) return v.error();
  return *v ? "true" : "false";
}

// The logic word joins a clause to the one after it, not to the one before. On the last clause it
// has nothing to join.
Json clause(const char* field, const char* op, const char* value, const char* logic = "AND") {
  return {{"field", field}, {"operator", op}, {"value", value}, {"logic", logic}};
}
// null_behavior says what a comparison does with a missing or Null field; is_null and not_null
// answer regardless of it.
Json visual(Json clauses, const char* null_behavior = "exclude", bool case_sensitive = true) {
  return {{"conditions", Json::array({{{"id", "a"}, {"label", "A"}, {"mode", "visual"}, {"clauses", std::move(clauses)}}})},
          {"null_behavior", null_behavior},
          {"case_sensitive", case_sensitive}};
}
// Leaves null_behavior out of the plan, so templates are tested with whatever the reader sets by
// default.
Json templated(const char* id, Json params, bool case_sensitive = true) {
  return {{"conditions", Json::array({{{"id", "a"}, {"label", "A"}, {"mode", "template"}, {"templateId", id},
                                       {"templateParams", std::move(params)}}})},
          {"case_sensitive", case_sensitive}};
}

TEST(FilterPlan, PreparationRefusesTheFirstFaultyCondition) {
  // Wraps one condition into a plan, leaving out the other settings.
  auto condition = [](Json c) { return Json{{"conditions", Json::array({std::move(c)})}}; };
  struct Case {
    const char* name;
    Json config;
    const char* message;
  };
  // Messages name the condition by its label, which is why an empty condition shows up as ''.
  // Modes are compared by exact case, so "Visual" is unknown.
  const Case cases[] = {
      {"empty condition", condition(Json::object()), "condition '': unknown mode ''"},
      {"no template", condition({{"label", "T"}, {"mode", "template"}}), "condition 'T': no template selected"},
      {"unknown template", condition({{"label", "T"}, {"mode", "template"}, {"templateId", "num_bigger"}}),
       "condition 'T': unknown template 'num_bigger'"},
      {"code without expression", condition({{"label", "C"}, {"mode", "code"}, {"expr", nullptr}}),
       "condition 'C' is in code mode but carries no compiled TQEL expression — run the pipeline again from the "
       "studio"},
      {"upper-case mode", condition({{"label", "V"}, {"mode", "Visual"}}), "condition 'V': unknown mode 'Visual'"},
      {"two faults, the first wins",
       {{"conditions", Json::array({{{"label", "one"}, {"mode", "x"}}, {{"label", "two"}, {"mode", "template"}}})}},
       "condition 'one': unknown mode 'x'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = read_filter_plan(c.config);
    // Reading accepts these plans; the faults come to light in preparation, before a row is
    // evaluated.
    ASSERT_TRUE(p.ok()) << p.error();
    auto prepared = prepare_filter_conditions(*p);
    ASSERT_FALSE(prepared.ok());
    EXPECT_EQ(prepared.error(), c.message);
  }
  // Regular expressions are compiled before any row, with the engine's own error text.
  for (const Json& config : {templated("str_regex", {{"field", "f"}, {"pattern", "(a"}}),
                             visual(Json::array({clause("f", "regex", "(a")}))}) {
    auto prepared = prepare_filter_conditions(*read_filter_plan(config));
    ASSERT_FALSE(prepared.ok());
    // Compares just the start, because what follows is the regex engine's wording.
    EXPECT_TRUE(prepared.error().starts_with("condition 'A': invalid regex '(a': ")) << prepared.error();
  }
  // Look-around needs back-tracking: refused.
  EXPECT_FALSE(compile_condition_regex("a(?=b)", true).ok());
}

TEST(FilterConditions, VisualOperators) {
  // The fields cover the value kinds a comparison can meet. " 12.5 " is text that reads as a
  // number despite its spaces. 9007199254740993 is 2^53 + 1, which a double cannot hold: it rounds
  // to 9007199254740992, so the comparison with that operand finds them equal and ">" is false.
  const plan::Row row = make_row({{"t", s("Abc")}, {"n", s(" 12.5 ")}, {"i", Value::integer(7)}, {"b", s("B")},
                                  {"nan", Value::floating(std::nan(""))}, {"d", Value::date("2024-01-01")},
                                  {"z", Value::null()}, {"neg", Value::integer(-3)}, {"f", Value::floating(-2.5)},
                                  {"big", Value::integer(9007199254740993)}, {"yes", Value::boolean(true)},
                                  {"dec", Value::decimal(*plan::Decimal::parse("1.25"))}});
  struct Case {
    Json clauses;
    const char* expected;
    bool case_sensitive = true;
  };
  // For "in" and "not_in" the operand is split at commas and its parts are trimmed: "a, B ,c"
  // gives a, B and c. A chain of clauses is folded from the left: with t = "Abc" and i = 7, t==x
  // OR t==Abc gives true, and AND i==7 keeps it true, while AND i==8 turns it false. The
  // lower-case "or" acts as an and, so true followed by false gives false.
  const Case cases[] = {
      {Json::array({clause("t", "==", "Abc")}), "true"},
      {Json::array({clause("t", "==", "abc")}), "false"},
      {Json::array({clause("t", "==", "abc")}), "true", false},
      {Json::array({clause("t", "!=", "abc")}), "true"},
      {Json::array({clause("n", ">", "12")}), "true"},
      {Json::array({clause("n", "<", " 13 ")}), "true"},
      {Json::array({clause("i", ">=", "7")}), "true"},
      {Json::array({clause("i", "<=", "6.5")}), "false"},
      // Numbers of every kind against the operand read once; a field that reads as no
      // number is false under every comparison.
      {Json::array({clause("neg", "<", "0")}), "true"},
      {Json::array({clause("neg", ">=", "0")}), "false"},
      {Json::array({clause("neg", "<=", "-3")}), "true"},
      {Json::array({clause("neg", ">", "-3.5")}), "true"},
      {Json::array({clause("f", "<", "-2")}), "true"},
      {Json::array({clause("f", ">=", "-2.5")}), "true"},
      {Json::array({clause("f", ">", "-2.5")}), "false"},
      {Json::array({clause("big", ">", "9007199254740992")}), "false"},  // compared as floats
      {Json::array({clause("yes", ">", "0.5")}), "true"},                  // true reads as 1
      {Json::array({clause("yes", "<", "1")}), "false"},
      {Json::array({clause("dec", ">", "1.2")}), "true"},
      {Json::array({clause("dec", "<=", "1.25")}), "true"},
      {Json::array({clause("i", ">", "x")}), "false"},      // the operand is not a number
      {Json::array({clause("t", ">", "1")}), "false"},      // not a number
      {Json::array({clause("d", "<", "99999")}), "false"},  // dates are no numbers
      {Json::array({clause("nan", "<", "1")}), "false"},
      {Json::array({clause("nan", ">=", "1")}), "false"},
      {Json::array({clause("b", "in", "a, B ,c")}), "true"},
      {Json::array({clause("b", "in", "a, b ,c")}), "false"},
      {Json::array({clause("b", "in", "a, b ,c")}), "true", false},
      {Json::array({clause("b", "not_in", "a,c")}), "true"},
      {Json::array({clause("t", "contains", "bc")}), "true"},
      {Json::array({clause("t", "starts", "Ab")}), "true"},
      {Json::array({clause("t", "ends", "C")}), "false"},
      {Json::array({clause("t", "ends", "C")}), "true", false},
      {Json::array({clause("t", "regex", "^ab")}), "false"},
      {Json::array({clause("t", "regex", "^ab")}), "true", false},
      {Json::array({clause("t", "regex", "b")}), "true"},  // a search, not anchored
      {Json::array({clause("t", "is_null", "")}), "false"},
      {Json::array({clause("t", "not_null", "")}), "true"},
      // An operator the table does not know is true.
      {Json::array({clause("t", "=", "zzz")}), "true"},
      {Json::array({clause("t", "IN", "zzz")}), "true"},
      // No clauses: true. Left to right without precedence; only "OR" exactly is or.
      {Json::array(), "true"},
      {Json::array({clause("t", "==", "x", "OR"), clause("t", "==", "Abc", "AND"), clause("i", "==", "7")}), "true"},
      {Json::array({clause("t", "==", "x", "OR"), clause("t", "==", "Abc", "AND"), clause("i", "==", "8")}), "false"},
      {Json::array({clause("t", "==", "Abc", "or"), clause("t", "==", "x")}), "false"},
  };
  for (const Case& c : cases) {
    // Names the failing case by its clauses, since the table has no name column.
    SCOPED_TRACE(c.clauses.dump() + (c.case_sensitive ? "" : " (ignoring case)"));
    EXPECT_EQ(verdict(visual(c.clauses, "exclude", c.case_sensitive), row), c.expected);
  }
}

TEST(FilterConditions, MissingAndNullFieldsInClauses) {
  // z is present but Null, and "missing" is absent; the cases expect the two to be treated alike.
  const plan::Row row = make_row({{"z", Value::null()}, {"t", s("x")}});
  struct Case {
    const char* behavior;
    Json clauses;
    const char* expected;
  };
  // Under "exclude" a comparison with a null is false, even "!=". A behaviour the code does not
  // know, here "other", takes the null as empty text: it equals "", differs from "v", and is no
  // number, so ">" is false. Under "error" the comparison fails with the field's name.
  const Case cases[] = {
      {"exclude", Json::array({clause("missing", "!=", "v")}), "false"},
      {"exclude", Json::array({clause("z", "==", "")}), "false"},
      {"other", Json::array({clause("missing", "!=", "v")}), "true"},
      {"other", Json::array({clause("z", "==", "")}), "true"},
      {"other", Json::array({clause("z", ">", "-1")}), "false"},
      {"error", Json::array({clause("z", "==", "")}), "Field 'z' is null"},
      {"error", Json::array({clause("missing", "is_null", "")}), "true"},
      {"error", Json::array({clause("missing", "not_null", "")}), "false"},
      {"exclude", Json::array({clause("missing", "is_null", "")}), "true"},
      // Every clause runs: the null in the last one fails although the first two decide.
      {"error", Json::array({clause("t", "==", "x", "OR"), clause("t", "==", "y", "OR"), clause("z", "==", "")}),
       "Field 'z' is null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.behavior) + " " + c.clauses.dump());
    EXPECT_EQ(verdict(visual(c.clauses, c.behavior), row), c.expected);
  }
}

TEST(FilterConditions, Templates) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // Uses local time because the filter's dates are local as well, as the date checks in the last
  // test show.
  localtime_r(&now, &local);
  // The formatted date takes 10 characters and a terminator.
  char today[16];
  std::strftime(today, sizeof today, "%Y-%m-%d", &local);
  // The dates are chosen for their weekdays: 2024-06-01 is a Saturday and 2024-01-31 a Wednesday.
  // "off" carries a UTC offset to show what becomes of it in a range.
  const plan::Row row = make_row({{"n", s("12.5")}, {"b", Value::boolean(true)}, {"d", Value::date("2024-01-31")},
                                  {"ts", s("2024-01-31 08:00:00")}, {"t", s("Hello")}, {"sp", s("   ")},
                                  {"z", Value::null()}, {"today", s(today)}, {"sat", s("2024-06-01")},
                                  {"off", s("2024-05-01T23:30:00+02:00")}, {"neg", Value::integer(-3)},
                                  {"zero", Value::floating(0.0)}});
  struct Case {
    const char* id;
    // Parameters may be left out. Without a threshold, a max or a "to", the numeric and range
    // templates are false. Without a pattern, the regex matches even empty text, and without a
    // field the field counts as missing.
    Json params;
    const char* expected;
    bool case_sensitive = true;
  };
  // A missing field reads as empty text in the text templates, so it contains "" but not "a".
  // Ranges include both ends: 12.5 lies within 12.5 to 13. A date without a time means midnight,
  // so 2024-01-31 08:00:00 is already past a "to" of 2024-01-31, while the date 2024-01-31 itself
  // still fits. The offset of "off" is dropped: 23:30 with +02:00 equals a from and to of 23:30.
  const Case cases[] = {
      {"is_null", {{"field", "z"}}, "true"},
      {"is_null", {{"field", "missing"}}, "true"},
      {"is_null", Json::object(), "true"},
      {"is_not_null", {{"field", "t"}}, "true"},
      {"num_greater", {{"field", "n"}, {"threshold", " 10 "}}, "true"},
      {"num_greater", {{"field", "d"}, {"threshold", "10"}}, "false"},
      {"num_greater", {{"field", "b"}, {"threshold", "0.5"}}, "true"},
      {"num_greater", {{"field", "n"}}, "false"},
      {"num_less", {{"field", "neg"}, {"threshold", "0"}}, "true"},
      {"num_between", {{"field", "n"}, {"min", "12.5"}, {"max", "13"}}, "true"},
      {"num_between", {{"field", "n"}, {"min", "1"}}, "false"},
      {"num_is_zero", {{"field", "zero"}}, "true"},
      {"num_is_negative", {{"field", "neg"}}, "true"},
      {"num_is_negative", {{"field", "z"}}, "false"},
      {"str_contains", {{"field", "t"}, {"text", "ell"}}, "true"},
      {"str_contains", {{"field", "t"}, {"text", "ELL"}}, "false"},
      {"str_contains", {{"field", "t"}, {"text", "ELL"}}, "true", false},
      {"str_starts", {{"field", "t"}, {"prefix", "He"}}, "true"},
      {"str_ends", {{"field", "t"}, {"suffix", "lo"}}, "true"},
      {"str_contains", {{"field", "missing"}, {"text", ""}}, "true"},
      {"str_contains", {{"field", "missing"}, {"text", "a"}}, "false"},
      {"str_regex", {{"field", "t"}, {"pattern", "^h"}}, "false"},
      {"str_regex", {{"field", "t"}, {"pattern", "^h"}}, "true", false},
      {"str_regex", {{"field", "missing"}}, "true"},
      {"str_regex", {{"field", "missing"}, {"pattern", "."}}, "false"},
      {"str_is_empty", {{"field", "sp"}}, "true"},
      {"str_is_empty", {{"field", "z"}}, "true"},
      {"str_is_empty", {{"field", "missing"}}, "true"},
      {"str_is_empty", {{"field", "t"}}, "false"},
      {"date_is_today", {{"field", "today"}}, "true"},
      {"date_is_today", {{"field", "d"}}, "false"},
      {"date_is_past", {{"field", "d"}}, "true"},
      {"date_is_future", {{"field", "d"}}, "false"},
      {"date_is_past", {{"field", "t"}}, "false"},
      {"date_is_weekend", {{"field", "sat"}}, "true"},
      {"date_is_weekend", {{"field", "d"}}, "false"},
      {"date_range", {{"field", "ts"}, {"from", "2024-01-01"}, {"to", "2024-01-31"}}, "false"},
      {"date_range", {{"field", "d"}, {"from", "2024-01-01"}, {"to", "2024-01-31"}}, "true"},
      {"date_range", {{"field", "off"}, {"from", "2024-05-01 23:30:00"}, {"to", "2024-05-01T23:30:00"}}, "true"},
      {"date_range", {{"field", "d"}, {"from", "2024-01-01"}}, "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.params.dump());
    EXPECT_EQ(verdict(templated(c.id, c.params, c.case_sensitive), row), c.expected);
  }
}

TEST(FilterConditions, CodeModeAndDates) {
  // Stands for n > 1 on the input row, so 2 passes and 0 does not.
  Json cmp = {{"kind", "BinaryOp"}, {"op", "Gt"}, {"left", {{"kind", "FieldRef"}, {"input", "row"}, {"field", "n"}}},
              {"right", {{"kind", "Literal"}, {"value", 1}}}};
  Json code = {{"conditions", Json::array({{{"label", "C"}, {"mode", "code"}, {"expr", cmp}}})}};
  EXPECT_EQ(verdict(code, make_row({{"n", Value::integer(2)}})), "true");
  EXPECT_EQ(verdict(code, make_row({{"n", Value::integer(0)}})), "false");
  // Without the field the expression gives false here and not an error.
  EXPECT_EQ(verdict(code, make_row({})), "false");

  // Surrounding spaces are accepted, and the offset is read but not applied: the clock time 23:30
  // is taken as local, whatever zone the test runs in.
  const auto d = parse_filter_date(" 2024-05-01T23:30:00+02:00 ");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, *datetime::make_local(2024, 5, 1, 23, 30, 0));
  // A lower-case t separates date and time too, the fraction .5 becomes 500000000 nanoseconds, and
  // the Z is dropped like an offset.
  EXPECT_EQ(*parse_filter_date("2024-05-01t23:30:00.5Z"), *datetime::make_local(2024, 5, 1, 23, 30, 0, 500000000));
  // With no time given, the result is midnight at the start of the day.
  EXPECT_EQ(*parse_filter_date("2024-05-01"), *datetime::make_local(2024, 5, 1));
  // Empty text and day-first dates give no value, which is how a date template comes to be false
  // for a text like "Hello".
  EXPECT_FALSE(parse_filter_date(""));
  EXPECT_FALSE(parse_filter_date("01/05/2024"));
}

}  // namespace
}  // namespace velmora::nodes::filter
