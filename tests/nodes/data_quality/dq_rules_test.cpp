// The data-quality checks on clean, missing, Null, badly typed and non-ASCII values; the
// reference checks against keyed and unkeyed datasets; the repairs and the issues they leave.
#include "nodes/data_quality/dq_rules.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nodes/expr_ir.h"
#include "support/show_value.h"

namespace velmora::nodes::data_quality {
namespace {

using engine::test::field_ref;
using engine::test::literal;
using json::Json;
using plan::Value;

// Goes through the real reader and prepare step, so a test rule has the form a configured one
// would have. Entries of members are stored by key over the three defaults, so {"field", "g"}
// moves the rule to another field. check_type has no default here: the caller supplies it, since
// the reader refuses a rule without one.
DqRuleRun make_rule(Json members) {
  Json r = {{"id", "r1"}, {"field", "f"}, {"dimension", "conformity"}};
  for (auto& [k, v] : members.items()) r[k] = v;
  auto c = read_dq_config({{"rules", Json::array({r})}});
  EXPECT_TRUE(c.ok()) << c.error();
  return prepare_dq_rule(std::move(c->rules.at(0)));
}

// Fields are put in the order given, which is the order that row.names() reports later. The list
// is taken by value, so moving the values out of it leaves the caller's own copy intact.
plan::Row make_row(std::vector<std::pair<std::string, Value>> fields) {
  plan::Row row;
  for (auto& [name, value] : fields) plan::put_row_field(row, name, std::move(value));
  return row;
}

// The row {f: value} (no field at all when the value is none), with extra fields after it.
plan::Row row_with(const std::optional<Value>& value, std::vector<std::pair<std::string, Value>> extra = {}) {
  plan::Row row;
  // An absent field and a stored Null are different rows. The tests run both, because
  // compare_fields treats them differently when they are in the other field.
  if (value) plan::put_row_field(row, "f", *value);
  for (auto& [name, v] : extra) plan::put_row_field(row, name, std::move(v));
  return row;
}

// These three fix the kind of a value in the case tables: I(2), F(2.0) and S("2") are an integer,
// a float and a text, and several cases depend on comparing across those kinds.
Value S(const char* s) { return Value::string(s); }
Value I(std::int64_t i) { return Value::integer(i); }
Value F(double d) { return Value::floating(d); }

// rule holds just the members that matter to the case; make_rule adds the id, the dimension and
// the field f, which is also the field that row_with fills.
struct CheckCase {
  Json rule;
  std::optional<Value> value;  // none: the row lacks the field
  bool passes;
};

// Runs every case with no datasets, no variables and no previous row. A check that needs one of
// these belongs in a test of its own, which is why referential appears in this harness only with a
// missing or Null value.
void expect_checks(const std::vector<CheckCase>& cases) {
  DqReferences references;
  expr::Variables variables;
  // The members are the datasets, the variables and the previous row, in that order. The first two
  // are held as pointers, so both locals have to outlive the loop.
  const DqRowInputs in{&references, &variables, nullptr};
  for (const CheckCase& c : cases) {
    // One EXPECT line serves the whole table, so the trace is what identifies the failing case. It
    // prints a missing field differently from a Null one.
    SCOPED_TRACE(c.rule.dump() + " on " + (c.value ? velmora::testing::show_value(*c.value) : std::string("<missing>")));
    const DqRuleRun rule = make_rule(c.rule);
    EXPECT_EQ(dq_check_passes(rule, row_with(c.value), in), c.passes);
  }
}

// extra is a private copy, and check_type is written last, so the type argument wins over a
// check_type that extra might already hold.
Json check(const char* type, Json extra = Json::object()) {
  extra["check_type"] = type;
  return extra;
}

// Only not_null and not_empty fail on an absent value. The other types let it through, so a rule
// set that wants a present and well-formed field needs two rules.
TEST(DqChecks, MissingAndNullFields) {
  const char* passing[] = {"is_email",  "is_url",      "is_date",     "is_numeric", "min_length", "max_length",
                           "in_list",   "not_in_list", "range",       "pattern",    "referential", "is_uuid"};
  std::vector<CheckCase> cases;
  for (const std::optional<Value>& v : {std::optional<Value>(), std::optional<Value>(Value::null())}) {
    cases.push_back({check("not_null"), v, false});
    cases.push_back({check("not_empty"), v, false});
    // One set of members serves all the types, each reading what it needs. The values are chosen
    // so that reading Null as "" would show: "" is shorter than 3, is no number for range, is not
    // in the list "a" and has no x for the pattern, yet all of these must pass.
    for (const char* type : passing) cases.push_back({check(type, {{"min", "3"}, {"list", "a"}, {"pattern", "x"}}), v, true});
  }
  expect_checks(cases);
}

// Lengths count characters, not bytes: "äbc" is 4 bytes in UTF-8 but passes min 3 and fails min 4.
// A number is measured by its text, so I(7) has length 1. A length bound that does not read as a
// whole number, such as "three", " 3" or one beyond 64 bits, switches the limit off, while "+4"
// reads as 4. List items are trimmed and blank ones dropped, so " , " is an empty list: in_list
// fails on it and not_in_list passes. The value itself is not trimmed.
TEST(DqChecks, ValueChecks) {
  // Range trims its bounds but not the value: " 10 " is 10, while the text " 12" fails. An
  // unreadable bound is ignored and the other still holds. Without bounds the value must still be
  // numeric, so "abc" fails and NaN passes; with max 5 NaN fails, as no comparison with it is
  // true. A pattern is searched for anywhere, so a whole match needs ^ and $. One that the engine
  // does not accept, such as "(" or a backreference, fails every present value, but an empty one
  // passes. Type names are case-sensitive, and an unknown type passes.
  expect_checks({
      {check("not_null"), S(""), true},
      {check("not_empty"), S("   "), false},
      {check("not_empty"), S("\u00a0\u3000"), false},
      {check("not_empty"), I(0), true},
      {check("not_empty"), S(" x "), true},
      {check("is_numeric"), S(" 12"), false},
      {check("is_numeric"), S("1e3"), true},
      {check("is_numeric"), S(".5"), true},
      {check("is_numeric"), S("NaN"), true},
      {check("is_numeric"), S("-Infinity"), true},
      {check("is_numeric"), S("1,5"), false},
      {check("is_numeric"), S("١٢"), false},
      {check("is_numeric"), I(7), true},
      {check("is_numeric"), F(2.5), true},
      {check("is_numeric"), Value::decimal(*plan::Decimal::parse("1.50")), true},
      {check("is_numeric"), Value::boolean(true), false},
      {check("is_numeric"), Value::date("2024-01-01"), false},
      {check("is_numeric"), Value::json(Json::array({1})), false},
      {check("is_date"), S("2024-02-29"), true},
      {check("is_date"), S(" 2024-02-29 10:00:00 "), true},
      {check("is_date"), S("31/12/2024"), true},
      {check("is_date"), S("2024-13-01"), false},
      {check("is_date"), S("yesterday"), false},
      {check("is_date"), I(20240101), false},
      {check("is_email"), S("a@b.it"), true},
      {check("is_email"), S("àè@dominio.italia"), true},
      {check("is_email"), S("@b.it"), false},
      {check("is_email"), S("a@"), false},
      {check("is_email"), S("a@bit"), false},
      {check("is_email"), S("a@.b.it"), false},
      {check("is_email"), S("a@b.it."), false},
      {check("is_email"), S("a.b"), false},
      {check("is_email"), S("a@b@c.d"), true},
      {check("is_url"), S("http://x"), true},
      {check("is_url"), S("https://x"), true},
      {check("is_url"), S("HTTP://x"), false},
      {check("is_url"), S(" http://x"), false},
      {check("is_url"), S("ftp://x"), false},
      {check("min_length", {{"min", "3"}}), S("äbc"), true},
      {check("min_length", {{"min", "4"}}), S("äbc"), false},
      {check("min_length", {{"min", "+4"}}), S("äbc"), false},
      {check("min_length", {{"min", "2"}}), I(7), false},
      {check("min_length", {{"min", "-3"}}), S(""), true},
      {check("min_length", {{"min", " 3"}}), S(""), true},
      {check("min_length", {{"min", "three"}}), S(""), true},
      {check("min_length", {{"min", "+"}}), S(""), true},
      {check("min_length", {{"min", "99999999999999999999"}}), S(""), true},
      {check("max_length", {{"max", "2"}}), S("日本"), true},
      {check("max_length", {{"max", "2"}}), S("日本語"), false},
      {check("max_length", {{"max", ""}}), S("日本語"), true},
      {check("in_list", {{"list", "A, B"}}), S("A"), true},
      {check("in_list", {{"list", "A, B"}}), S("B"), true},
      {check("in_list", {{"list", "A, B"}}), S("a"), false},
      {check("in_list", {{"list", "A, B"}}), S(" A"), false},
      {check("in_list", {{"list", "1,2"}}), I(2), true},
      {check("in_list", {{"list", "è,\u00a0ü\u00a0"}}), S("ü"), true},
      {check("in_list", {{"list", ""}}), S("x"), false},
      {check("in_list", {{"list", " , "}}), S(""), false},
      {check("not_in_list", {{"list", "A, B"}}), S("A"), false},
      {check("not_in_list", {{"list", "A, B"}}), S("C"), true},
      {check("not_in_list", {{"list", " , "}}), S("x"), true},
      {check("range", {{"min", " 10 "}}), I(10), true},
      {check("range", {{"min", " 10 "}}), I(11), true},
      {check("range", {{"min", " 10 "}}), F(9.99), false},
      {check("range", {{"min", " 10 "}}), Value::boolean(true), false},
      {check("range", {{"min", " 10 "}}), S("ten"), false},
      {check("range", {{"min", " 10 "}}), S(" 12"), false},
      {check("range", {{"min", "1"}, {"max", "5"}}), S("5"), true},
      {check("range", {{"min", "1"}, {"max", "5"}}), S("5.01"), false},
      {check("range", {{"min", "x"}, {"max", "5"}}), I(-100), true},
      {check("range"), S("abc"), false},
      {check("range"), S("NaN"), true},
      {check("range", {{"max", "5"}}), S("NaN"), false},
      {check("pattern", {{"pattern", "^[0-9]+$"}}), S("123"), true},
      {check("pattern", {{"pattern", "^[0-9]+$"}}), S("12a"), false},
      {check("pattern", {{"pattern", "b+"}}), S("abbc"), true},
      {check("pattern", {{"pattern", "^\\w+$"}}), S("città"), true},
      {check("pattern", {{"pattern", "^.{3}$"}}), S("äöü"), true},
      {check("pattern", {{"pattern", "("}}), S("("), false},
      {check("pattern", {{"pattern", "(a)\\1"}}), S("aa"), false},
      {check("pattern", {{"pattern", ""}}), S("x"), true},
      {check("custom"), S("x"), true},
      {check("is_uuid"), S("x"), true},
      {check("Not_Null"), Value::null(), true},
  });
}

TEST(DqChecks, PatternStaysLinearOnHostileInput) {
  // A backtracking engine takes exponential time here; the check must answer at once.
  const std::string text = std::string(5000, 'a') + "!";
  DqReferences references;
  expr::Variables variables;
  // The closing "!" rules out a match, and a run of 5000 letters can be divided between the inner
  // and the outer plus in 2^4999 ways, which is what a backtracking engine would try one by one.
  const DqRuleRun rule = make_rule(check("pattern", {{"pattern", "^(a+)+$"}}));
  EXPECT_FALSE(dq_check_passes(rule, row_with(Value::string(text)), {&references, &variables, nullptr}));
  // Written out, the nested counts ask for 1000 × 1000 × 1000 = 10^9 letters, so "a" cannot match
  // in any case. What matters is that make_rule and the check return at all instead of expanding
  // the pattern to that size.
  const DqRuleRun huge = make_rule(check("pattern", {{"pattern", "((a{1000}){1000}){1000}"}}));
  EXPECT_FALSE(dq_check_passes(huge, row_with(S("a")), {&references, &variables, nullptr}));
}

// The checked field f is the left operand and g the right one. When both read as numbers they are
// compared as numbers, otherwise as text: "9" < "10" holds, but "9" < "10x" does not. The two
// sides differ when absent: without g the rule passes whatever the operator, while a missing f is
// read as "" and compared, so it is smaller than "a". A Null g is also compared as "".
TEST(DqChecks, CompareFields) {
  struct Case {
    const char* op;
    std::optional<Value> value;
    std::optional<Value> other;
    bool passes;
  };
  // With NaN every operator but != is false, even against itself. A comparison by text would find
  // two NaN values equal, so these cases also show that floats are compared as numbers.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {">=", S("10"), S("9"), true},     // both numbers
      {">=", S("b"), S("a10"), true},    // texts
      {"<", S("9"), S("10"), true},
      {"<", S("9"), S("10x"), false},    // text: "9" > "10x"
      {"<", S("ab"), S("abc"), true},    // a proper prefix is smaller
      {"<", S("z"), S("é"), true},       // bytes as unsigned
      {"==", I(2), F(2.0), true},
      {"==", I(2), S("2"), true},
      {"!=", I(2), S("2.0"), false},
      {"=", S("a"), S("b"), true},       // unknown operator passes
      {"", S("a"), S("b"), true},
      {"==", S("a"), std::nullopt, true},  // no other field: passes
      {"==", std::nullopt, Value::null(), true},  // both read as ""
      {"<", std::nullopt, S("a"), true},
      {"==", F(nan), F(nan), false},
      {"<", F(nan), I(1), false},
      {">=", F(nan), I(1), false},
      {"!=", F(nan), F(nan), true},
      {"<=", Value::boolean(true), S("true"), true},  // text comparison
  };
  DqReferences references;
  expr::Variables variables;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + (c.value ? velmora::testing::show_value(*c.value) : "<missing>") + " vs " +
                 (c.other ? velmora::testing::show_value(*c.other) : "<missing>"));
    const DqRuleRun rule = make_rule(check("compare_fields", {{"compare_field", "g"}, {"compare_op", c.op}}));
    // The list stays empty for a missing g, so the row has no such field at all; a Null in the
    // table is stored and reaches the comparison.
    std::vector<std::pair<std::string, Value>> extra;
    if (c.other) extra.emplace_back("g", *c.other);
    EXPECT_EQ(dq_check_passes(rule, row_with(c.value, std::move(extra)), {&references, &variables, nullptr}),
              c.passes);
  }
}

// An expression's result counts as false when it is Null, a zero of either number kind, or one of
// the texts "", "0" and "false". Other results in the table count as true, among them the text
// "no" and a date. The row's f is 4 throughout, so f > 3 passes and f > var("limit") fails, since
// 4 > 5 is false.
TEST(DqChecks, CustomExpressionTruth) {
  expr::Variables variables;
  // Reached only through the var call of the last case, which shows that the variables given in
  // the inputs are visible to a rule's expression.
  variables["limit"] = I(5);
  DqReferences references;
  const DqRowInputs in{&references, &variables, nullptr};
  struct Case {
    Json expression;
    bool passes;
  };
  const Case cases[] = {
      {literal("false"), false},
      {literal("0"), false},
      {literal(""), false},
      {literal("no"), true},
      {literal(0), false},
      {literal(0.0), false},
      {literal(nullptr), false},
      {literal(2), true},
      {{{"kind", "Cast"}, {"expr", literal("2024-01-02")}, {"target_type", "date"}}, true},
      {{{"kind", "BinaryOp"}, {"op", "Gt"}, {"left", field_ref("f")}, {"right", literal(3)}}, true},
      {{{"kind", "BinaryOp"}, {"op", "Gt"}, {"left", field_ref("f")}, {"right", {{"kind", "FunctionCall"}, {"name", "var"}, {"args", Json::array({literal("limit")})}}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression.dump());
    // literal(nullptr) is an expression that yields Null and so fails. That is not the same as a
    // custom rule with no expression, which passes in ValueChecks.
    const DqRuleRun rule = make_rule(check("custom", {{"expression", c.expression}}));
    EXPECT_EQ(dq_check_passes(rule, row_with(I(4)), in), c.passes);
  }
}

// The five rows each carry a trap: a repeated code A, a row without code, an integer code and a
// non-ASCII one. Keyed by code, the index becomes "A" → {0, 3}, "" → {1}, "7" → {2}, "Ü" → {4}.
// Positions are added in row order, so the first one of a repeated key is the earliest row, here
// the one named Alfa.
std::shared_ptr<engine::Dataset> make_dataset(std::optional<std::string> key_field) {
  auto d = std::make_shared<engine::Dataset>();
  d->name = "ref";
  d->rows.push_back(make_row({{"code", S("A")}, {"name", S("Alfa")}}));
  d->rows.push_back(make_row({{"name", S("Nocode")}}));
  d->rows.push_back(make_row({{"code", I(7)}, {"name", S("Seven")}}));
  d->rows.push_back(make_row({{"code", S("A")}, {"name", S("Alfa bis")}}));
  d->rows.push_back(make_row({{"code", S("Ü")}, {"name", S("Umlaut")}}));
  // Without a key field neither member is set, which is how the tests get a dataset that has to be
  // scanned.
  if (key_field) {
    d->key_field = key_field;
    // The index is optional and has to exist before the loop dereferences it.
    d->key_index.emplace();
    for (std::size_t i = 0; i < d->rows.size(); ++i) {
      // Keys are stored as text, so the integer 7 is filed under "7" and found by either kind of
      // value. A row without the key field goes under the empty text.
      const Value* k = plan::get_row_field(d->rows[i], *key_field);
      (*d->key_index)[k ? plan::value_to_text(*k) : std::string()].push_back(i);
    }
  }
  return d;
}

// The dataset's own index may answer only when it is keyed by ref_field. The case with "Alfa"
// guards this: that text is a key of the name index but no code, so using the index regardless
// would wrongly pass. An unknown or empty dataset name fails the value, unlike an unreadable
// length bound, which lets it pass.
TEST(DqChecks, ReferentialByKeyIndexAndByScan) {
  struct Case {
    const char* name;
    std::optional<std::string> key_field;
    const char* mat_name;
    const char* ref_field;
    Value value;
    bool passes;
  };
  const Case cases[] = {
      {"keyed by ref_field", "code", "ref", "code", S("A"), true},
      {"keyed, Int text", "code", "ref", "code", I(7), true},
      {"keyed, non-ASCII", "code", "ref", "code", S("Ü"), true},
      {"keyed, absent", "code", "ref", "code", S("a"), false},
      {"keyed by another field: scan", "name", "ref", "code", S("A"), true},
      {"keyed by another field: scan, absent", "name", "ref", "code", S("Alfa"), false},
      {"unkeyed scan", std::nullopt, "ref", "name", S("Seven"), true},
      {"unkeyed, Int text matches a String", std::nullopt, "ref", "code", S("7"), true},
      {"a row without ref_field never matches", std::nullopt, "ref", "code", S(""), false},
      {"no such dataset", std::nullopt, "other", "code", S("A"), false},
      {"empty mat_name", std::nullopt, "", "code", S("A"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, because an index built by the first check is kept and must not
    // carry over to a dataset with another key.
    DqReferences references;
    references.add("ref", make_dataset(c.key_field));
    expr::Variables variables;
    const DqRuleRun rule = make_rule(check("referential", {{"mat_name", c.mat_name}, {"ref_field", c.ref_field}}));
    // Twice: the second answer comes from the index the first one built.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(dq_check_passes(rule, row_with(c.value), {&references, &variables, nullptr}), c.passes);
    }
  }
}

// The text is trimmed and then typed. Only the exact lower-case words true, false and null are
// special, so "True" stays text. Leading zeros and a plus sign are accepted in integers, an
// exponent gives a float, and 9223372036854775808, one more than the largest 64-bit integer, falls
// back to a float. Blank text, including a no-break space, gives "" and not Null.
TEST(DqRepairs, DefaultText) {
  struct Case {
    const char* text;
    Value value;
  };
  const Case cases[] = {
      {"42", I(42)},        {"007", I(7)},      {"-3", I(-3)},         {"+5", I(5)},
      {"4.5", F(4.5)},      {"1e3", F(1000)},   {" true ", Value::boolean(true)},
      {"false", Value::boolean(false)},         {"True", S("True")},   {"-", S("-")},
      {"null", Value::null()}, {"", S("")},     {" \u00a0 ", S("")},   {" a b ", S("a b")},
      {"9223372036854775808", F(9223372036854775808.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_dq_default_text(c.text), c.value);
  }
}

// The rows a repair sees: f failing not_empty, a previous row, and a dataset.
struct RepairCase {
  const char* name;
  Json rule;
  plan::Row row;
  std::optional<Value> value;  // none: not repaired
};

// Every rule fails because f is "", and the repair then either yields a value or gives up. A Null
// result is a repair like any other; an expected none means that no source was found, the
// expression was absent or the repair name is unknown.
TEST(DqRepairs, Repairs) {
  // The fields serve as sources: a is text that is no key in the datasets, b is Null, n is an
  // integer and k holds a key that exists. The names c and zz used by some cases are deliberately
  // not here.
  const plan::Row base = make_row({{"f", S("")}, {"a", S("x")}, {"b", Value::null()}, {"n", I(3)}, {"k", S("A")}});
  const plan::Row previous = make_row({{"f", S("prev")}});
  // In a lookup, repair_field names the row's field that holds the key. With a keyed dataset the
  // index is asked; with an unkeyed one the same name is also the dataset column that is scanned,
  // comparing text, so "7" finds the integer 7. lookup_field names the column to copy, and
  // ref_field stands in when it is not given. In concat_fields a skipped field adds no separator:
  // a, b, c gives "x" with no trailing space.
  const RepairCase cases[] = {
      {"none", {{"repair", "none"}}, base, std::nullopt},
      {"set_null", {{"repair", "set_null"}}, base, Value::null()},
      {"set_empty_string", {{"repair", "set_empty_string"}}, base, S("")},
      {"set_default", {{"repair", "set_default"}, {"repair_default", "007"}}, base, I(7)},
      {"set_default, blank", {{"repair", "set_default"}}, base, S("")},
      {"copy_from_field", {{"repair", "copy_from_field"}, {"repair_field", "n"}}, base, I(3)},
      {"copy_from_field, Null", {{"repair", "copy_from_field"}, {"repair_field", "b"}}, base, Value::null()},
      {"copy_from_field, missing", {{"repair", "copy_from_field"}, {"repair_field", "zz"}}, base, std::nullopt},
      {"concat skips Null and missing", {{"repair", "concat_fields"}, {"repair_fields", "a, b, c"}}, base, S("x")},
      {"concat with separator", {{"repair", "concat_fields"}, {"repair_fields", "a,n"}, {"repair_separator", "-"}},
       base, S("x-3")},
      {"concat, nothing present", {{"repair", "concat_fields"}, {"repair_fields", "b, c"}}, base, std::nullopt},
      {"concat, empty list", {{"repair", "concat_fields"}, {"repair_fields", " , "}}, base, std::nullopt},
      {"copy_from_previous", {{"repair", "copy_from_previous"}}, base, S("prev")},
      {"lookup keyed", {{"repair", "lookup_from_materialize"}, {"mat_name", "keyed"}, {"repair_field", "k"},
                        {"lookup_field", "name"}}, base, S("Alfa")},
      {"lookup keyed: ref_field is the value field", {{"repair", "lookup_from_materialize"}, {"mat_name", "keyed"},
                        {"repair_field", "k"}, {"ref_field", "name"}}, base, S("Alfa")},
      {"lookup keyed, unknown key", {{"repair", "lookup_from_materialize"}, {"mat_name", "keyed"},
                        {"repair_field", "a"}, {"lookup_field", "name"}}, base, std::nullopt},
      {"lookup unkeyed scans repair_field", {{"repair", "lookup_from_materialize"}, {"mat_name", "plain"},
                        {"repair_field", "code"}, {"lookup_field", "name"}},
       make_row({{"f", S("")}, {"code", S("7")}}), S("Seven")},
      {"lookup unkeyed, the first match wins", {{"repair", "lookup_from_materialize"}, {"mat_name", "plain"},
                        {"repair_field", "code"}, {"lookup_field", "name"}},
       make_row({{"f", S("")}, {"code", S("A")}}), S("Alfa")},
      {"lookup unkeyed, repair_field missing from the row", {{"repair", "lookup_from_materialize"},
                        {"mat_name", "plain"}, {"repair_field", "code"}, {"lookup_field", "name"}}, base, std::nullopt},
      {"lookup, no value field in the matched row", {{"repair", "lookup_from_materialize"}, {"mat_name", "keyed"},
                        {"repair_field", "k"}, {"lookup_field", "zz"}}, base, std::nullopt},
      {"lookup, no dataset", {{"repair", "lookup_from_materialize"}, {"mat_name", "none"}, {"repair_field", "k"},
                        {"lookup_field", "name"}}, base, std::nullopt},
      {"expression", {{"repair", "expression"}, {"repair_expression", {{"kind", "BinaryOp"}, {"op", "Mul"},
                        {"left", field_ref("n")}, {"right", literal(2)}}}}, base, I(6)},
      {"expression giving Null", {{"repair", "expression"}, {"repair_expression", literal(nullptr)}}, base,
       Value::null()},
      {"expression absent", {{"repair", "expression"}}, base, std::nullopt},
      {"letter case differs", {{"repair", "Set_Null"}}, base, std::nullopt},
      {"unknown", {{"repair", "fix"}}, base, std::nullopt},
  };
  DqReferences references;
  // Datasets are found by the name given to add. Both of these call themselves "ref" in their own
  // name member, and the cases still reach them as keyed and plain.
  references.add("keyed", make_dataset("code"));
  references.add("plain", make_dataset(std::nullopt));
  expr::Variables variables;
  for (const RepairCase& c : cases) {
    SCOPED_TRACE(c.name);
    Json r = c.rule;
    // Set here for every case, so that the empty f always triggers the repair and the table can
    // list the repair members alone.
    r["check_type"] = "not_empty";
    const DqRuleRun rule = make_rule(r);
    // The rules write into the row they are given, so each case works on a copy.
    plan::Row row = c.row;
    std::vector<DqIssue> issues;
    apply_dq_rules(std::span(&rule, 1), row, {&references, &variables, &previous}, issues);
    // A failed check leaves one issue whether or not it was repaired. The assertion stops the test
    // here because the next lines read the first element.
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].original, S(""));
    // new_value is optional, so this tells a repair that wrote Null from one that wrote nothing.
    EXPECT_EQ(issues[0].new_value, c.value);
    const Value* written = plan::get_row_field(row, "f");
    ASSERT_TRUE(written);
    // A repair that gives up must leave the failing value as it was.
    EXPECT_EQ(*written, c.value ? *c.value : S(""));
  }
}

// Rules run in order on the same row. g is missing, so the first rule records Null and writes 5;
// the second reads that 5 and fails it against min 6; the third fails on h and has no repair.
TEST(DqRepairs, LaterRulesSeeRepairsAndMissingFieldsAreAppended) {
  DqReferences references;
  expr::Variables variables;
  // The order matters: with the range rule first, g would still be missing, the range check would
  // pass and only two issues would remain.
  const DqRuleRun rules[] = {
      make_rule({{"check_type", "not_null"}, {"field", "g"}, {"repair", "set_default"}, {"repair_default", "5"}}),
      make_rule({{"check_type", "range"}, {"field", "g"}, {"min", "6"}}),
      make_rule({{"check_type", "not_null"}, {"field", "h"}}),
  };
  plan::Row row = make_row({{"a", I(1)}});
  std::vector<DqIssue> issues;
  apply_dq_rules(rules, row, {&references, &variables, nullptr}, issues);
  ASSERT_EQ(issues.size(), 3u);
  EXPECT_EQ(issues[0].original, Value::null());
  EXPECT_EQ(issues[0].new_value, I(5));
  EXPECT_EQ(issues[1].original, I(5));  // the range check saw the repaired value
  EXPECT_FALSE(issues[1].repaired());
  EXPECT_FALSE(issues[2].repaired());
  // A repaired field that was missing goes to the end of the row, while a failed rule without a
  // repair does not create its field.
  EXPECT_EQ(row.names(), (std::vector<std::string>{"a", "g"}));
}

}  // namespace
}  // namespace velmora::nodes::data_quality
