// A bounded fuzz run over the tree reader and both evaluators: random and mutated plan trees
// with hostile values must never crash, hang or make the two evaluators disagree.
#include <limits>
#include <random>

#include "expr_test_support.h"

namespace velmora::expr {
namespace {

using namespace testing;

// Builds random expression trees as JSON. tree() follows the shapes the reader expects, and
// mutate() then damages such a tree. All choices draw on the one generator rng_, so adding or
// removing a single draw changes the trees that follow it for the same seed.
class TreeGen {
 public:
  explicit TreeGen(std::uint64_t seed) : rng_(seed) {}

  Json tree(int depth) {
    // Nested trees get depth - 1, so recursion ends at a leaf by depth 0 at the latest. One call
    // in four stops early, which varies the tree sizes.
    if (depth <= 0 || pick(4) == 0) return leaf();
    // Cases 2 and 3 share a body, so function calls come up twice as often as another kind. The
    // default is reached only by 10.
    switch (pick(11)) {
      // C++ leaves the evaluation order of these arguments open, so the same seed can give
      // different trees under another compiler.
      case 0: return bin(one_of(kOps), tree(depth - 1), tree(depth - 1));
      case 1: return Json::array({"UnaryOp", one_of({"Not", "NEG", "neg"}), tree(depth - 1)});
      case 2:
      case 3: {
        std::vector<Json> args;
        // Zero to three arguments, whatever the function takes, so wrong argument counts are
        // covered too.
        for (int n = pick(4); n > 0; --n) args.push_back(tree(depth - 1));
        return fn(one_of(kFunctions), std::move(args));
      }
      case 4: {
        // A lambda function with a proper lambda.
        std::string p = one_of({"x", "y"});
        // The name that lambda_arg reads is drawn separately from p, so about half of those bodies
        // ask for a name that is not the parameter.
        return fn(one_of({"all", "any", "count", "filter", "map", "sum"}),
                  {pick(2) ? fld("arr") : tree(depth - 1),
                   fn("lambda", {lit(p), pick(2) ? fn("lambda_arg", {lit(one_of({"x", "y"}))}) : tree(depth - 1)})});
      }
      case 5: {
        Json branches = Json::array();
        // No branches at all is a possible outcome. A null in the last place below means there is
        // no default.
        for (int n = pick(3); n > 0; --n) branches.push_back(Json::array({tree(depth - 1), tree(depth - 1)}));
        return Json::array({"CaseWhen", branches, pick(2) ? tree(depth - 1) : Json(nullptr)});
      }
      case 6: return cast(tree(depth - 1), one_of({"int", "integer", "float", "decimal", "bool", "text", "date", "X"}));
      case 7: return Json::array({"FieldAccess", tree(depth - 1), one_of({"a", "b", "zz"})});
      case 8: return Json::array({one_of({"IsNull", "IsNotNull"}), tree(depth - 1)});
      case 9: {
        Json args = Json::array();
        for (int n = pick(3); n > 0; --n) args.push_back(tree(depth - 1));
        return Json::array({"Coalesce", args});
      }
      default: return fn(one_of({"var", "VAR"}), {tree(depth - 1)});
    }
  }

  // Replaces random parts of a tree with arbitrary JSON, so the reader meets every shape.
  void mutate(Json& j) {
    // At each level there is one chance in five to replace the whole subtree. A draw at the root
    // discards the entire tree.
    if (pick(5) == 0) {
      j = junk();
      return;
    }
    // Otherwise one element is removed, junk is appended, or, in half the cases, the walk goes on
    // into that element. Removing the last element of a BinaryOp array, for example, leaves it one
    // operand short. The walk follows a single path, and a scalar, an object or an empty array at
    // its end stays as it was.
    if (j.is_array() && !j.empty()) {
      std::size_t i = static_cast<std::size_t>(pick(static_cast<int>(j.size())));
      switch (pick(4)) {
        case 0: j.erase(i); break;
        case 1: j.push_back(junk()); break;
        default: mutate(j[i]);
      }
    }
  }

 private:
  static constexpr const char* kOps[] = {"Add", "Sub", "Mul", "Div", "Mod", "Eq", "Ne", "Lt", "Lte", "Gt",
                                         "Gte", "And", "Or", "Concat", "Coalesce"};
  // lambda and lambda_arg are listed here as well, so they also turn up outside a lambda function.
  static constexpr const char* kFunctions[] = {
      "if",      "coalesce", "nullif", "bool",      "int",       "float",   "str",         "is_empty",
      "length",  "trim",     "ltrim",  "upper",     "lower",     "substr",  "left",        "right",
      "lpad",    "rpad",     "concat", "concat_ws", "replace",   "contains", "starts_with", "ends_with",
      "regex_match", "abs",  "pow",    "sqrt",      "floor",     "ceil",    "round",       "min",
      "max",     "SUBSTR",   "next",   "current",   "lambda",    "lambda_arg", "var",      "no_such_fn"};

  // Gives 0 to n - 1. n must be positive, as 0 would divide by zero; mutate() checks for an empty
  // array first. The remainder is taken unsigned, so the index cannot be negative.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  template <class T, std::size_t N>
  std::string one_of(const T (&items)[N]) {
    return items[pick(static_cast<int>(N))];
  }
  std::string one_of(std::initializer_list<const char*> items) { return items.begin()[pick(static_cast<int>(items.size()))]; }

  Json leaf() {
    switch (pick(3)) {
      // These are the field names of the row in the test below; keep the two in step.
      case 0: return fld(one_of({"i", "min", "max", "f", "nan", "s", "u", "d", "arr", "obj", "nul", "date", "pat"}));
      // Only "row" is an input of the test's context, and it has no field x, so many of these
      // references find nothing.
      case 1: return ref(one_of({"row", "__lambda", "other"}), one_of({"i", "x", "s"}));
      default: return lit(scalar());
    }
  }

  Json scalar() {
    switch (pick(12)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      case 2: return std::numeric_limits<std::int64_t>::min();
      case 3: return std::numeric_limits<std::int64_t>::max();
      case 4: return -1;
      // Ranges from -1000 to 999.
      case 5: return static_cast<std::int64_t>(pick(2000)) - 1000;
      case 6: return 1e300;
      case 7: return -0.0;
      case 8: return 2.5;
      case 9: return std::uint64_t{1} << 40;  // large counts for pads and positions
      case 10: return one_of({"", "0", "false", " 12 ", "1e3", "été", "(a*)*b", "[", "\\", "2024-02-29", "x"});
      default: return one_of({"abc", "\xC2\xA0", "inf", "-nan", "79228162514264337593543950336"});
    }
  }

  Json junk() {
    switch (pick(7)) {
      case 0: return Json::object({{"kind", one_of({"Literal", "binaryOp", "nope"})}, {"value", scalar()}});
      // The reader takes a number as an index into its 12 kinds, so 0 to 11 name a kind and 12 to
      // 19 are out of range.
      case 1: return Json::object({{"kind", pick(20)}});
      case 2: return Json::array();
      case 3: return Json::array({scalar(), scalar()});
      case 4: return Json::object({{"Add", scalar()}});
      case 5: return Json::array({"BinaryOp", Json::object({{one_of(kOps), nullptr}}), leaf(), leaf()});
      // An operator may also be written as a map with one key and a null value, so this piece is
      // unusual but readable.
      default: return scalar();
    }
  }

  std::mt19937_64 rng_;
};

// Compares whole strings anywhere in the tree, literal texts included. Iterating an object yields
// its values, so member names are not looked at.
bool mentions(const Json& j, std::string_view name) {
  if (j.is_string()) return j.get_ref<const std::string&>() == name;
  if (j.is_array() || j.is_object()) {
    for (const auto& e : j) {
      if (mentions(e, name)) return true;
    }
  }
  return false;
}

TEST(ExprFuzz, RandomAndMutatedTreesNeverCrashAndBothEvaluatorsAgree) {
  plan::Row row = make_row({
      {"i", I(7)},
      {"min", I(std::numeric_limits<std::int64_t>::min())},
      {"max", I(std::numeric_limits<std::int64_t>::max())},
      {"f", F(2.5)},
      {"nan", F(std::numeric_limits<double>::quiet_NaN())},
      {"s", S("hello world")},
      {"u", S("ÄÖÜ ß ﬁ")},
      {"d", D("-79228162514264337593543950.335")},
      {"arr", J(R"([1, -2.5, "a", null, [1], {"a": 1}])")},
      {"obj", J(R"({"a": [1, 2], "b": null})")},
      {"nul", N()},
      {"date", Date("2024-01-31")},
      {"pat", S("(?<n>\\d+)\\s\\w")},
  });
  Variables variables;
  // Field i is 7, so a var call on it has a variable to find.
  variables.emplace("7", S("seven"));
  EvalContext ctx(&variables);
  ctx.add_input("row", row);

  // The fixed seed makes a failure repeatable.
  TreeGen gen(20261214);
  int evaluated = 0, refused = 0;
  ::testing::internal::CaptureStderr();  // unknown names are reported per call
  for (int iteration = 0; iteration < 20000; ++iteration) {
    Json tree = gen.tree(5);
    if (iteration % 2 == 1) gen.mutate(tree);
    // Mutation alternates by two and the entry point by three, so any six iterations in a row
    // cover both parsers with intact and with mutated trees.
    auto parsed = iteration % 3 == 0 ? parse_nested_expr_node(tree) : parse_expr_node(tree);
    if (!parsed) {
      ++refused;
      EXPECT_FALSE(parsed.error().empty());
      continue;
    }
    ++evaluated;
    CompiledExpr compiled = compile_expr(*parsed);
    Value a = eval_compiled_owned(compiled, ctx);
    Value b = eval_expr_node(*parsed, ctx);
    // decode_map is a library call for the interpreter and a table for the compiled form.
    if (!mentions(tree, "decode_map")) {
      EXPECT_TRUE(same_value(a, b)) << json::to_compact(tree) << "\n  compiled: " << show(a)
                                    << "\n  interpreted: " << show(b);
    }
  }
  ::testing::internal::GetCapturedStderr();
  // Without these two floors the test would still pass if the reader refused everything, or
  // nothing. Half of the 20000 trees are not mutated.
  EXPECT_GT(evaluated, 5000);
  EXPECT_GT(refused, 500);
}

}  // namespace
}  // namespace velmora::expr
