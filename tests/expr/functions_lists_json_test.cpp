/*
 * Checks the functions that read, build and reduce JSON values, mostly through tables run by
 * expect_cases. A JSON document and a string holding JSON text are different kinds here: the
 * functions that need a list or an object return null for the string. The last test calls list
 * repeatedly to find how deep a result may nest.
 */
#include "expr/functions_test_support.h"

namespace velmora::expr::testing {
namespace {

// get looks up one literal key in an object. get_path splits on dots and skips empty segments, so
// "a..b.0" equals "a.b.0" and "." returns the whole document. A segment that reads as a
// non-negative number is an array index even on an object, which is why "0" finds nothing there
// while "-1" works as a key.
TEST(ListJsonFunctions, MembersAndPaths) {
  // The value of "big" is above INT64_MAX, so it comes back as a double.
  Value doc = J(R"({"a":{"b":[10,20]},"0":"x","":"empty","-1":"minus","n":null,"big":18446744073709551615})");
  expect_cases({
      {"get", {doc, S("a")}, J(R"({"b":[10,20]})")},
      {"get", {doc, S("n")}, N()},
      {"get", {doc, S("missing")}, N()},
      {"get", {doc}, N()},
      {"get", {J("[1,2]"), S("0")}, N()},
      {"get", {S(R"({"a":1})"), S("a")}, N()},
      {"get", {doc, S("big")}, F(18446744073709551615.0)},
      {"get", {doc, I(0)}, S("x")},
      {"get_path", {doc, S("a.b.1")}, I(20)},
      {"get_path", {doc, S("a..b.0")}, I(10)},
      {"get_path", {doc, S("a.b.+1")}, I(20)},
      {"get_path", {doc, S("a.b.5")}, N()},
      {"get_path", {doc, S("a.b.-1")}, N()},
      {"get_path", {doc, S("a.b.99999999999999999999999")}, N()},
      {"get_path", {doc, S("-1")}, S("minus")},
      {"get_path", {J(R"({"0":"x"})"), S("0")}, N()},
      {"get_path", {J(R"({"0":"x"})"), S("")}, J(R"({"0":"x"})")},
      {"get_path", {J(R"({"0":"x"})"), S(".")}, J(R"({"0":"x"})")},
      {"get_path", {J("[[1,[2,3]]]"), S("0.1.0")}, I(2)},
      {"get_path", {J("[true]"), S("0.x")}, N()},
      {"get_path", {J("[1]")}, N()},
      {"get_path", {S("{}"), S("")}, N()},
  });
}

// Objects keep their written order. In merge the right side wins, but a replaced key stays in its
// old place. NaN has no JSON form and becomes null in a list.
TEST(ListJsonFunctions, KeysValuesMergeList) {
  expect_cases({
      {"keys", {J(R"({"z":1,"a":2})")}, J(R"(["z","a"])")},
      {"values", {J(R"({"z":1,"a":[2]})")}, J(R"([1,[2]])")},
      {"keys", {J("[1]")}, N()},
      {"values", {S("{}")}, N()},
      {"keys", {J("{}")}, J("[]")},
      {"merge", {J(R"({"a":1,"b":2})"), J(R"({"b":3,"c":4})")}, J(R"({"a":1,"b":3,"c":4})")},
      {"merge", {J(R"({"a":1})"), J("[1]")}, N()},
      {"merge", {J(R"({"a":1})")}, N()},
      {"list", {I(1), S("a"), N()}, J(R"([1,"a",null])")},
      {"list", {}, J("[]")},
      {"list", {F(1.5), D("12"), B(true), Date("2024-01-01"), J(R"({"k":[]})"), F(std::nan(""))},
       J(R"([1.5,12.0,true,"2024-01-01",{"k":[]},null])")},
  });
}

// Nulls are skipped by count, sum and join, but make all false. A sum of integers stays an
// integer. join writes top-level strings bare and nested ones quoted.
TEST(ListJsonFunctions, ElementFunctions) {
  expect_cases({
      {"first", {J("[]")}, N()},
      {"first", {J(R"(["a",2])")}, S("a")},
      {"last", {J("[1,2]")}, I(2)},
      {"last", {J(R"({"a":1})")}, N()},
      {"first", {}, N()},
      {"count", {J(R"([1,null,"x"])")}, I(2)},
      {"count", {J("[]")}, I(0)},
      {"count", {S("abc")}, N()},
      {"sum", {J(R"([1,"2",0.5])")}, F(3.5)},
      {"sum", {J(R"(["x",null])")}, I(0)},
      {"sum", {J("[1,2,3]")}, I(6)},
      {"sum", {J("[]")}, I(0)},
      {"sum", {S("[1]")}, N()},
      {"all", {J("[]")}, B(true)},
      {"any", {J("[]")}, B(false)},
      {"all", {J("[1,null]")}, B(false)},
      {"all", {J(R"([1,"x",{},[]])")}, B(true)},
      {"any", {J(R"(["0","false",""])")}, B(false)},
      {"any", {J(R"([0,"FALSE"])")}, B(true)},
      {"all", {N()}, N()},
      {"join", {J(R"(["a",null,3])"), S("-")}, S("a-3")},
      {"join", {J(R"(["a",null,3])")}, S("a3")},
      {"join", {J(R"([1.0,true,[1,"x"],{"k":null}])"), S(", ")}, S(R"(1, true, [1,"x"], {"k":null})")},
      {"join", {J("[]"), S("-")}, S("")},
      {"join", {S("a,b"), S("-")}, N()},
      {"to_json", {S("abc")}, S("\"abc\"")},
      {"to_json", {N()}, S("null")},
      {"to_json", {J(R"({"b":1,"a":[1.0,"\n"]})")}, S(R"({"b":1,"a":[1.0,"\n"]})")},
      {"to_json", {D("12")}, S("12.0")},
      {"to_json", {}, N()},
  });
}

// The list alternates keys and results, and keys are compared as text, so 1 matches "1" both ways.
// A last key without a result never matches. A null subject goes straight to the default, even
// when the list has a null key.
TEST(ListJsonFunctions, DecodeMap) {
  Value pairs = J(R"(["A","x","B","y"])");
  expect_cases({
      {"decode_map", {S("B"), pairs}, S("y")},
      {"decode_map", {S("C"), pairs, S("z")}, S("z")},
      {"decode_map", {S("C"), pairs}, N()},
      {"decode_map", {I(1), J(R"(["1","one"])")}, S("one")},
      {"decode_map", {S("1"), J(R"([1,"one"])")}, S("one")},
      {"decode_map", {S("true"), J(R"([true,{"v":1}])")}, J(R"({"v":1})")},
      {"decode_map", {S("A"), J(R"(["A"])")}, N()},
      {"decode_map", {S("B"), J(R"(["A","x","B"])"), S("d")}, S("d")},
      {"decode_map", {N(), J(R"([null,"nothing"])"), S("d")}, S("d")},
      {"decode_map", {S(""), J(R"([null,"nothing"])"), S("d")}, S("nothing")},
      {"decode_map", {S("A"), S("A,x"), I(7)}, I(7)},
      {"decode_map", {S("A")}, N()},
  });
}

TEST(ListJsonFunctions, NestingBuiltByListStaysBounded) {
  // The empty list is already one level deep, so counting starts at 1.
  Value nested = call("list", {});
  int built = 1;
  // The cap of 2000 ends the loop even if no limit were enforced.
  while (nested.kind() == plan::ValueKind::Json && built < 2000) {
    Value next = call("list", {nested});
    // Leaving before the move keeps the deepest accepted list for the checks below.
    if (next.is_null()) break;
    nested = std::move(next);
    ++built;
  }
  // Level 512 is accepted and the call that would build level 513 returns null.
  EXPECT_EQ(built, 512);
  EXPECT_EQ(call("count", {nested}), I(1));
}

}  // namespace
}  // namespace velmora::expr::testing
