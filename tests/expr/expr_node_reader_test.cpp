/*
 * Checks how JSON is read into an expression tree: the exact error texts, the types literals get,
 * the spellings and shapes accepted for a node, and the limit on depth. Most inputs are JSON texts
 * that go through doc() into one of two parse functions, whose result holds either a node or an
 * error string. Failing inputs are compared by their full message, so rewording an error or adding
 * a kind or operator means changing the expectations here.
 */
#include "expr/expr_node_reader.h"

#include <gtest/gtest.h>
#include "support/test_data.h"

namespace velmora::expr {
namespace {

using json::Json;

using velmora::testing::doc;

// Twelve kinds in two spellings each. The order matters twice: the message is compared as a whole,
// and a numeric kind counts through the same order, so 1 is FieldRef.
const char* kKindList =
    "one of `Literal`, `literal`, `FieldRef`, `fieldRef`, `DirectFieldRef`, `directFieldRef`, `BinaryOp`, "
    "`binaryOp`, `UnaryOp`, `unaryOp`, `FunctionCall`, `functionCall`, `CaseWhen`, `caseWhen`, `Cast`, `cast`, "
    "`FieldAccess`, `fieldAccess`, `IsNull`, `isNull`, `IsNotNull`, `isNotNull`, `Coalesce`, `coalesce`";

// Fifteen operators, each in upper case, capitalized and lower case. Other mixtures, such as aDD,
// are refused.
const char* kBinaryOpList =
    "one of `ADD`, `Add`, `add`, `SUB`, `Sub`, `sub`, `MUL`, `Mul`, `mul`, `DIV`, `Div`, `div`, `MOD`, `Mod`, "
    "`mod`, `EQ`, `Eq`, `eq`, `NE`, `Ne`, `ne`, `LT`, `Lt`, `lt`, `LTE`, `Lte`, `lte`, `GT`, `Gt`, `gt`, `GTE`, "
    "`Gte`, `gte`, `AND`, `And`, `and`, `OR`, `Or`, `or`, `CONCAT`, `Concat`, `concat`, `COALESCE`, `Coalesce`, "
    "`coalesce`";

// nested picks parse_nested_expr_node over parse_expr_node. message is a std::string because some
// texts are joined from a prefix and one of the lists above.
struct ErrorCase {
  const char* json;
  bool nested;
  std::string message;
};

TEST(ExprNodeReader, ErrorTexts) {
  // The kind is settled before anything else. A number from 0 to 11 selects a kind, 12 is reported
  // as out of range, and -1 and 1.5 as the wrong type. In array form the reported length leaves
  // out the kind: ["Literal"] has length 0 and ["Literal", 1, 2] has length 2. Too few elements
  // name the variant in the message, while too many only give the expected count. A bare number is
  // not a literal node, so ["IsNull", 1] fails on its child.
  const ErrorCase cases[] = {
      {R"("abc")", false, R"(invalid type: string "abc", expected internally tagged enum ExprNode)"},
      {R"(5)", true, "invalid type: integer `5`, expected internally tagged enum ExprNode"},
      {R"({"value": 1})", false, "missing field `kind`"},
      {R"([])", false, "missing field `kind`"},
      {R"({"kind": 3, "op": "Add"})", false, "invalid type: integer `3`, expected variant identifier"},
      {R"({"kind": 12})", true, "invalid value: integer `12`, expected variant index 0 <= i < 12"},
      {R"({"kind": -1})", true, "invalid type: integer `-1`, expected variant identifier"},
      {R"({"kind": 1.5})", true, "invalid type: floating point `1.5`, expected variant identifier"},
      {R"({"kind": true})", true, "invalid type: boolean `true`, expected variant identifier"},
      {R"({"kind": "LITERAL"})", false, std::string("unknown variant `LITERAL`, expected ") + kKindList},
      {R"({"kind": "Literal"})", false, "missing field `value`"},
      {R"({"kind": "Literal", "value": [1]})", false, "data did not match any variant of untagged enum LiteralValue"},
      {R"({"kind": "Literal", "value": {}})", false, "data did not match any variant of untagged enum LiteralValue"},
      {R"({"kind": "FieldRef", "input": "row"})", false, "missing field `field`"},
      {R"({"kind": "FieldRef", "field": 1, "input": "row"})", false, "invalid type: integer `1`, expected a string"},
      {R"({"kind": "BinaryOp", "op": "aDD", "left": 1, "right": 2})", false,
       std::string("unknown variant `aDD`, expected ") + kBinaryOpList},
      {R"({"kind": "BinaryOp", "op": {"Gte": 1}})", false, "invalid type: integer `1`, expected unit"},
      {R"({"kind": "BinaryOp", "op": {}})", false, "invalid value: map, expected map with a single key"},
      {R"({"kind": "BinaryOp", "op": {"Add": null, "Sub": null}})", false,
       "invalid value: map, expected map with a single key"},
      {R"({"kind": "BinaryOp", "op": 1})", false, "invalid type: integer `1`, expected string or map"},
      {R"({"kind": "UnaryOp", "op": "Minus", "expr": 1})", false,
       "unknown variant `Minus`, expected one of `NOT`, `Not`, `not`, `NEG`, `Neg`, `neg`"},
      // Members are read in document order; the first failure wins over a later one and over
      // a missing member.
      {R"({"kind": "BinaryOp", "right": "x", "left": [], "op": 7})", false,
       R"(invalid type: string "x", expected internally tagged enum ExprNode)"},
      {R"({"kind": "BinaryOp", "op": "Add", "left": {"kind": "Literal", "value": 1}})", false, "missing field `right`"},
      {R"({"kind": "FunctionCall", "name": "f"})", false, "missing field `args`"},
      {R"({"kind": "FunctionCall", "name": "f", "args": null})", false, "invalid type: null, expected a sequence"},
      {R"({"kind": "FunctionCall", "name": "f", "args": [{"kind": "Nope"}]})", false,
       std::string("unknown variant `Nope`, expected ") + kKindList},
      {R"({"kind": "CaseWhen"})", false, "missing field `branches`"},
      {R"({"kind": "CaseWhen", "branches": [5]})", false, "invalid type: integer `5`, expected struct CaseBranch"},
      {R"({"kind": "CaseWhen", "branches": [{"condition": ["Literal", 1]}]})", false, "missing field `value`"},
      {R"({"kind": "CaseWhen", "branches": [[["Literal", 1]]]})", false,
       "invalid length 1, expected struct CaseBranch with 2 elements"},
      {R"({"kind": "CaseWhen", "branches": [[["Literal", 1], ["Literal", 1], ["Literal", 1]]]})", false,
       "invalid length 3, expected 2 elements in sequence"},
      {R"(["Literal"])", false, "invalid length 0, expected struct variant ExprNode::Literal with 1 element"},
      {R"(["Literal", 1, 2])", false, "invalid length 2, expected 1 element in sequence"},
      {R"(["CaseWhen", []])", false, "invalid length 1, expected struct variant ExprNode::CaseWhen with 2 elements"},
      {R"(["BinaryOp", "Add", ["Literal", 1]])", false,
       "invalid length 2, expected struct variant ExprNode::BinaryOp with 3 elements"},
      {R"(["Coalesce", [], 1, 2])", false, "invalid length 3, expected 1 element in sequence"},
      {R"(["IsNull", 1])", false, "invalid type: integer `1`, expected internally tagged enum ExprNode"},
      {R"([3, "Add", 1, 2])", false, "invalid type: integer `3`, expected variant identifier"},
  };
  for (const auto& c : cases) {
    Json v = doc(c.json);
    auto r = c.nested ? parse_nested_expr_node(v) : parse_expr_node(v);
    // ASSERT ends the whole test at the first input that parses, because error() is read next. A
    // wrong text is only recorded and the loop goes on.
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.message) << c.json;
  }
}

TEST(ExprNodeReader, LiteralsAndObjectForms) {
  struct Case {
    const char* json;
    LiteralValue value;
  };
  // Integers stay integers up to 9223372036854775807; one more no longer fits in 64 signed bits
  // and is read as floating point. 5.0 and 1e3 are floating point too, although they are whole
  // numbers. The second case puts value before kind, so the kind has to be found wherever it
  // stands in the object.
  const Case cases[] = {
      {R"({"kind": "literal", "value": null})", LiteralValue{}},
      {R"({"value": 1, "kind": "Literal"})", LiteralValue{std::int64_t{1}}},
      {R"({"kind": "Literal", "value": 9223372036854775807})", LiteralValue{std::int64_t{9223372036854775807}}},
      {R"({"kind": "Literal", "value": 9223372036854775808})", LiteralValue{9223372036854775808.0}},
      {R"({"kind": "Literal", "value": -5})", LiteralValue{std::int64_t{-5}}},
      {R"({"kind": "Literal", "value": 5.0})", LiteralValue{5.0}},
      {R"({"kind": "Literal", "value": 1e3})", LiteralValue{1000.0}},
      {R"({"kind": "Literal", "value": true})", LiteralValue{true}},
      {R"({"kind": "Literal", "value": "x"})", LiteralValue{std::string("x")}},
      {R"(["literal", "y"])", LiteralValue{std::string("y")}},
  };
  for (const auto& c : cases) {
    auto r = parse_expr_node(doc(c.json));
    // The error is streamed only when the assertion fails, so error() is not called on a good
    // result.
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.error();
    const auto* lit = r->as<LiteralNode>();
    ASSERT_NE(lit, nullptr) << c.json;
    EXPECT_EQ(lit->value, c.value) << c.json;
  }
}

TEST(ExprNodeReader, ShapesOfEveryKind) {
  // Object and array forms read the same tree; unknown members are ignored unseen.
  auto obj = parse_expr_node(doc(
      R"({"kind": "BinaryOp", "extra": [{"anything": 1}], "op": {"Gte": {}},
          "left": {"kind": 1, "input": "row", "field": "a", "note": null},
          "right": {"kind": "directFieldRef", "field": "b"}})"));
  ASSERT_TRUE(obj.ok()) << obj.error();
  // The operator was written as {"Gte": {}}: an empty map passes as the operator's content, while
  // the 1 in the error cases does not. The left child is given by number, kind 1, and must come
  // out as a FieldRefNode.
  const auto* bin = obj->as<BinaryOpNode>();
  ASSERT_NE(bin, nullptr);
  EXPECT_EQ(bin->op, BinaryOp::Gte);
  ASSERT_TRUE(bin->left->is<FieldRefNode>());
  EXPECT_EQ(bin->left->as<FieldRefNode>()->input, "row");
  EXPECT_EQ(bin->left->as<FieldRefNode>()->field, "a");
  EXPECT_EQ(bin->right->as<DirectFieldRefNode>()->field, "b");

  // The same tree in array form, where members are told apart by position alone: operator, left,
  // right. The numeric kind works here as well.
  auto arr = parse_expr_node(doc(R"(["BinaryOp", "gte", [1, "row", "a"], ["DirectFieldRef", "b"]])"));
  ASSERT_TRUE(arr.ok()) << arr.error();
  EXPECT_EQ(arr->as<BinaryOpNode>()->op, BinaryOp::Gte);

  // An empty branch list is accepted, although leaving branches out is an error. A null default
  // counts as no default.
  auto cw = parse_expr_node(doc(
      R"({"kind": "CaseWhen", "branches": [], "default": null})"));
  ASSERT_TRUE(cw.ok());
  EXPECT_TRUE(cw->as<CaseWhenNode>()->branches.empty());
  EXPECT_FALSE(cw->as<CaseWhenNode>()->default_value);

  // A branch may be a pair of condition and value, or an object with the two members in any order.
  // Both forms are mixed in one list here.
  auto cw2 = parse_expr_node(doc(
      R"(["CaseWhen", [[["Literal", true], ["Literal", 1]], {"value": ["Literal", 2], "condition": ["Literal", false]}],
          ["Literal", 3]])"));
  ASSERT_TRUE(cw2.ok()) << cw2.error();
  ASSERT_EQ(cw2->as<CaseWhenNode>()->branches.size(), 2u);
  ASSERT_TRUE(cw2->as<CaseWhenNode>()->default_value);

  // Puts the remaining kinds into one argument list, so a single parse covers them and their
  // nesting. Positions count again: Cast and FieldAccess take the inner expression first and the
  // type or field name second. A Coalesce without arguments is valid.
  auto rest = parse_expr_node(doc(
      R"(["FunctionCall", "f", [["Cast", ["UnaryOp", {"Neg": null}, ["Literal", 1]], "int"],
          ["FieldAccess", ["IsNull", ["Literal", 1]], "m"], ["IsNotNull", ["Literal", 1]], ["Coalesce", []]]])"));
  ASSERT_TRUE(rest.ok()) << rest.error();
  const auto* fc = rest->as<FunctionCallNode>();
  // Has to stop the test on a mismatch, since the lines below index args up to 3.
  ASSERT_EQ(fc->args.size(), 4u);
  EXPECT_EQ(fc->args[0].as<CastNode>()->target_type, "int");
  EXPECT_EQ(fc->args[0].as<CastNode>()->expr->as<UnaryOpNode>()->op, UnaryOp::Neg);
  EXPECT_TRUE(fc->args[1].as<FieldAccessNode>()->expr->is<IsNullNode>());
  EXPECT_TRUE(fc->args[2].is<IsNotNullNode>());
  EXPECT_TRUE(fc->args[3].as<CoalesceNode>()->args.empty());

  // Copies are deep and independent.
  ExprNode copy = *rest;
  EXPECT_EQ(copy.as<FunctionCallNode>()->args.size(), 4u);
}

// A tree nested too deeply must come back as an ordinary error instead of using up the stack
// through recursion.
TEST(ExprNodeReader, DeepTreesAreBounded) {
  Json deep = Json::array({"Literal", 1});
  // Each pass wraps the tree so far in another IsNull, so the literal ends up below 1000 of them.
  for (int i = 0; i < 1000; ++i) deep = Json::array({"IsNull", deep});
  auto r = parse_expr_node(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "recursion limit exceeded");

  Json ok = Json::array({"Literal", 1});
  // 100 levels must still be accepted. Together the two halves only place the limit somewhere
  // between 100 and 1000 wrappers, so it can move within that range without breaking this test.
  for (int i = 0; i < 100; ++i) ok = Json::array({"IsNull", ok});
  EXPECT_TRUE(parse_expr_node(ok).ok());
}

}  // namespace
}  // namespace velmora::expr
