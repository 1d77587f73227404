/*
 * Pins down how JSON becomes script statements: which shapes are accepted, which alternative and
 * member values come out, and the exact text of failures. Tables of cases go through one helper
 * that picks the top-level or the nested parser, while whole bodies go straight to
 * parse_script_body. The order of statement kinds matters throughout, because the position of an
 * alternative in the parsed node is also the number a nested statement may give as its kind.
 */
#include "expr/script_stmt.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include "support/test_data.h"

namespace velmora::expr {
namespace {

using json::Json;

using velmora::testing::doc;

// Both parsers give the same result type, so one table can mix the two modes. They differ on
// numeric kinds: `{"kind": 5}` reads as Skip when nested, but at the top level fails with
// "expected variant identifier".
Result<ScriptStmt> read(std::string_view text, bool nested) {
  return nested ? parse_nested_script_stmt(doc(text)) : parse_script_stmt(doc(text));
}

// Listed in index order, from `Let` at 0 to `For` at 12. The text is compared in full, so a new or
// moved kind changes this list, the numbers in the accept table and the bound 13 in the index
// error.
const char* kStmtKindList =
    "one of `Let`, `Assign`, `SetVar`, `Do`, `If`, `Skip`, `Reject`, `Expect`, `Log`, `Error`, `Emit`, `Repeat`, "
    "`For`";

// The name is echoed as written. Kinds match by exact case, so `let` and `LET` both end up here.
std::string unknown_kind(std::string_view name) {
  return fmt::format("unknown variant `{}`, expected {}", name, kStmtKindList);
}

struct AcceptCase {
  const char* json;
  bool nested;
  // Index of the expected alternative in the statement's node, counted from 0.
  std::size_t kind;
};

// In array form the kind comes first and the members follow by position; in object form the order
// is free, so `kind` may even come last. Optional members can be left out or null, and an unknown
// member, such as `anything` on Emit, is ignored.
TEST(ScriptStmtReader, AcceptsObjectAndArrayForms) {
  const AcceptCase cases[] = {
      {R"({"kind": "Skip"})", false, 5},
      {R"(["Skip"])", false, 5},
      {R"({"kind": "Emit", "anything": [1, {"x": null}]})", false, 10},
      {R"({"kind": 5})", true, 5},
      {R"({"expr": ["Literal", 1], "name": "x", "kind": "Let"})", false, 0},
      {R"(["Assign", "f", ["Literal", 1]])", false, 1},
      {R"({"kind": "SetVar", "name": "v", "expr": {"kind": 0, "value": 2}})", false, 2},
      {R"(["Do", ["Literal", null]])", false, 3},
      {R"(["If", ["Literal", true]])", false, 4},
      {R"({"kind": "Reject"})", false, 6},
      {R"({"kind": "Reject", "reason": null})", false, 6},
      {R"(["Reject"])", false, 6},
      {R"({"kind": "Expect", "cond": ["Literal", 1], "action": "warn", "label": ""})", false, 7},
      {R"(["Expect", ["Literal", 1], "warn", null, "r"])", false, 7},
      {R"({"kind": "Log", "expr": ["Literal", "x"], "level": 3})", false, 8},
      {R"(["Error", ["Literal", "x"]])", false, 9},
      {R"({"kind": "Repeat", "count": ["Literal", 3]})", false, 11},
      {R"(["Repeat", ["Literal", 3], null])", false, 11},
      {R"({"kind": "For", "varName": "x", "list": ["Literal", 1]})", false, 12},
  };
  for (const auto& c : cases) {
    auto r = read(c.json, c.nested);
    // Must stop here on failure: the next check reads through the result, which holds no statement
    // after an error.
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.error();
    EXPECT_EQ(r->node.index(), c.kind) << c.json;
  }
}

TEST(ScriptStmtReader, MembersAndDefaults) {
  // The outer statement is read at the top level, yet its `else` list accepts the numeric kind 5,
  // because statements inside a block are read as nested ones. The absent `then` gives an empty
  // block, not an error.
  auto r = read(R"({"kind": "If", "cond": ["Literal", 1], "else": [{"kind": 5}, ["Emit"]]})", false);
  ASSERT_TRUE(r.ok()) << r.error();
  const IfStmt* s = r->as<IfStmt>();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->then_block.empty());
  ASSERT_EQ(s->else_block.size(), 2u);
  EXPECT_TRUE(s->else_block[0].is<SkipStmt>());
  EXPECT_TRUE(s->else_block[1].is<EmitStmt>());

  // Positions after the kind are cond, action, message, label. The optional message sits before
  // the required label, so an array without a message needs a null in its place.
  r = read(R"(["Expect", ["Literal", 1], "reject", ["Literal", "m"], "lbl"])", false);
  ASSERT_TRUE(r.ok()) << r.error();
  const ExpectStmt* e = r->as<ExpectStmt>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->action, "reject");
  EXPECT_EQ(e->label, "lbl");
  EXPECT_TRUE(e->message.has_value());

  r = read(R"({"kind": "Repeat", "count": ["Literal", 2], "varName": "i", "body": [["Emit"]]})", false);
  ASSERT_TRUE(r.ok()) << r.error();
  const RepeatStmt* rep = r->as<RepeatStmt>();
  ASSERT_NE(rep, nullptr);
  EXPECT_EQ(rep->var_name, std::optional<std::string>("i"));
  EXPECT_EQ(rep->body.size(), 1u);

  // A null here means no reason at all, unlike `["Literal", null]`, which is an expression.
  r = read(R"(["Reject", null])", false);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->as<RejectStmt>()->reason.has_value());
}

struct StmtErrorCase {
  const char* json;
  bool nested;
  // Owns its text, unlike `json`: unknown_kind() returns a temporary string, and a pointer into it
  // would dangle once the table is built.
  std::string message;
};

// Lengths leave out the kind. A surplus reports all elements: `["Let", "x", ["Literal", 1], 3]`
// gives 3. A shortage reports the index of the first missing required element: `["Expect",
// ["Literal", 1], "warn"]` gives 3, not 2, because message at index 2 may be absent and label at
// index 3 may not.
TEST(ScriptStmtReader, ErrorTexts) {
  const StmtErrorCase cases[] = {
      {R"("Skip")", false, R"(invalid type: string "Skip", expected internally tagged enum ScriptStmt)"},
      {R"(null)", true, "invalid type: null, expected internally tagged enum ScriptStmt"},
      {R"({"name": "x"})", false, "missing field `kind`"},
      {R"([])", false, "missing field `kind`"},
      {R"({"kind": "let"})", false, unknown_kind("let")},
      {R"({"kind": "LET"})", false, unknown_kind("LET")},
      {R"({"kind": 5})", false, "invalid type: integer `5`, expected variant identifier"},
      {R"({"kind": 13})", true, "invalid value: integer `13`, expected variant index 0 <= i < 13"},
      {R"({"kind": -1})", true, "invalid type: integer `-1`, expected variant identifier"},
      {R"({"kind": "Let", "name": "x"})", false, "missing field `expr`"},
      {R"({"kind": "Let", "name": 1, "expr": []})", false, "invalid type: integer `1`, expected a string"},
      // Members are read in document order: the first failure wins.
      {R"({"kind": "Let", "expr": "x", "name": 1})", false,
       R"(invalid type: string "x", expected internally tagged enum ExprNode)"},
      {R"({"kind": "If", "cond": ["Literal", 1], "then": null})", false, "invalid type: null, expected a sequence"},
      {R"({"kind": "If", "cond": ["Literal", 1], "then": {}})", false, "invalid type: map, expected a sequence"},
      {R"({"kind": "If", "then": []})", false, "missing field `cond`"},
      {R"({"kind": "If", "cond": ["Literal", 1], "then": [{"kind": 13}]})", false,
       "invalid value: integer `13`, expected variant index 0 <= i < 13"},
      {R"({"kind": "Expect", "cond": ["Literal", 1], "action": "warn"})", false, "missing field `label`"},
      {R"({"kind": "Expect", "cond": ["Literal", 1], "label": "x"})", false, "missing field `action`"},
      {R"({"kind": "Repeat", "count": ["Literal", 1], "varName": 3})", false,
       "invalid type: integer `3`, expected a string"},
      {R"({"kind": "For", "varName": "x"})", false, "missing field `list`"},
      {R"({"kind": "For", "varName": null, "list": ["Literal", 1]})", false, "invalid type: null, expected a string"},
      {R"(["Skip", 1])", false, "invalid length 1, expected 0 elements in sequence"},
      {R"(["Emit", null, null])", false, "invalid length 2, expected 0 elements in sequence"},
      {R"(["Expect", ["Literal", 1], "warn"])", false,
       "invalid length 3, expected struct variant ScriptStmt::Expect with 4 elements"},
      {R"(["Expect", ["Literal", 1]])", false,
       "invalid length 1, expected struct variant ScriptStmt::Expect with 4 elements"},
      {R"(["For", "x"])", false, "invalid length 1, expected struct variant ScriptStmt::For with 3 elements"},
      {R"(["If"])", false, "invalid length 0, expected struct variant ScriptStmt::If with 3 elements"},
      {R"(["Reject", ["Literal", 1], 2])", false, "invalid length 2, expected 1 element in sequence"},
      {R"(["Let", "x", ["Literal", 1], 3])", false, "invalid length 3, expected 2 elements in sequence"},
      // An element is read before the count of elements is judged.
      {R"(["Do", 1, 2])", false, "invalid type: integer `1`, expected internally tagged enum ExprNode"},
  };
  for (const auto& c : cases) {
    auto r = read(c.json, c.nested);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.message) << c.json;
  }
}

// An empty list is a valid body, while null, a map or a string that merely contains `[]` is
// refused.
TEST(ScriptStmtReader, Body) {
  auto ok = parse_script_body(doc(R"([{"kind": "Skip"}, ["Emit"]])"));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->size(), 2u);
  EXPECT_TRUE(parse_script_body(doc("[]")).ok());

  const std::pair<const char*, const char*> errors[] = {
      {R"({"kind": "Skip"})", "invalid type: map, expected a sequence"},
      {R"(null)", "invalid type: null, expected a sequence"},
      {R"("[]")", R"(invalid type: string "[]", expected a sequence)"},
      // Elements of the body name their kind; only nested lists take kind numbers.
      {R"([["Skip"], {"kind": 5}])", "invalid type: integer `5`, expected variant identifier"},
  };
  for (const auto& [text, message] : errors) {
    auto r = parse_script_body(doc(text));
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
}

}  // namespace
}  // namespace velmora::expr
