/*
 * Turns a JSON value into an ExprNode by recursive descent. read_expr hands the value to
 * read_tagged_record, which finds the kind and calls back into read_member for the members;
 * read_member recurses through read_expr, directly or by way of read_branch. Parsed members wait
 * in a Slots array local to each call, and build then moves them into the node struct. The name
 * tables, kKinds, the Parsed alternatives and the case numbers in build are tied together by
 * position alone, so a change to one order must be made in all of them.
 */
#include "expr/expr_node_reader.h"

#include <array>
#include <limits>

#include "expr/tagged_enum.h"

namespace velmora::expr {
namespace {

using json::Json;

// Documents from outside are at most json::kMaxDepth containers deep, and every expression
// level takes at least one; this guards only trees handed over from elsewhere.
constexpr int kMaxExprDepth = json::kMaxDepth + 1;

// Two spellings per kind, in the order of the ExprNode variant; read_expr passes the group size 2
// along with the table. "BinaryOp" and "binaryOp" stand at 6 and 7, and both halve to kind 3.
constexpr std::array<std::string_view, 24> kKindNames = {
    "Literal",     "literal",     "FieldRef",  "fieldRef",  "DirectFieldRef", "directFieldRef",
    "BinaryOp",    "binaryOp",    "UnaryOp",   "unaryOp",   "FunctionCall",   "functionCall",
    "CaseWhen",    "caseWhen",    "Cast",      "cast",      "FieldAccess",    "fieldAccess",
    "IsNull",      "isNull",      "IsNotNull", "isNotNull", "Coalesce",       "coalesce",
};

// Three spellings per operator in BinaryOp order, the PascalCase one in the middle. read_operator
// divides an index by 3 and binary_op_name multiplies back, so a missing or extra spelling would
// shift each operator after it.
constexpr std::array<std::string_view, 45> kBinaryOpNames = {
    "ADD", "Add", "add", "SUB", "Sub", "sub", "MUL",    "Mul",    "mul",    "DIV",      "Div",      "div",
    "MOD", "Mod", "mod", "EQ",  "Eq",  "eq",  "NE",     "Ne",     "ne",     "LT",       "Lt",       "lt",
    "LTE", "Lte", "lte", "GT",  "Gt",  "gt",  "GTE",    "Gte",    "gte",    "AND",      "And",      "and",
    "OR",  "Or",  "or",  "CONCAT", "Concat", "concat", "COALESCE", "Coalesce", "coalesce",
};

// Same layout as kBinaryOpNames: entries 0 to 2 give Not, 3 to 5 give Neg.
constexpr std::array<std::string_view, 6> kUnaryOpNames = {"NOT", "Not", "not", "NEG", "Neg", "neg"};

// Selects the parser in read_member and with it the Parsed alternative that build must ask for.
enum class MemberType { Literal, Text, Expr, OptionalExpr, ExprList, BranchList, BinaryOperator, UnaryOperator };

using Member = RecordMember<MemberType>;
using KindSpec = RecordKind<MemberType, 3>;

// Indexed by kind number. The order of the members is the order of the slots that build reads, so
// swapping two members here without changing build would mix up operands or make std::get throw.
// The number after the members says how many of the three places are in use.
constexpr std::array<KindSpec, 12> kKinds = {{
    {{{{"value", MemberType::Literal}}}, 1, "struct variant ExprNode::Literal with 1 element"},
    {{{{"input", MemberType::Text}, {"field", MemberType::Text}}}, 2, "struct variant ExprNode::FieldRef with 2 elements"},
    {{{{"field", MemberType::Text}}}, 1, "struct variant ExprNode::DirectFieldRef with 1 element"},
    {{{{"op", MemberType::BinaryOperator}, {"left", MemberType::Expr}, {"right", MemberType::Expr}}},
     3,
     "struct variant ExprNode::BinaryOp with 3 elements"},
    {{{{"op", MemberType::UnaryOperator}, {"expr", MemberType::Expr}}}, 2, "struct variant ExprNode::UnaryOp with 2 elements"},
    {{{{"name", MemberType::Text}, {"args", MemberType::ExprList}}}, 2, "struct variant ExprNode::FunctionCall with 2 elements"},
    {{{{"branches", MemberType::BranchList}, {"default", MemberType::OptionalExpr}}},
     2,
     "struct variant ExprNode::CaseWhen with 2 elements"},
    {{{{"expr", MemberType::Expr}, {"target_type", MemberType::Text}}}, 2, "struct variant ExprNode::Cast with 2 elements"},
    {{{{"expr", MemberType::Expr}, {"field", MemberType::Text}}}, 2, "struct variant ExprNode::FieldAccess with 2 elements"},
    {{{{"expr", MemberType::Expr}}}, 1, "struct variant ExprNode::IsNull with 1 element"},
    {{{{"expr", MemberType::Expr}}}, 1, "struct variant ExprNode::IsNotNull with 1 element"},
    {{{{"args", MemberType::ExprList}}}, 1, "struct variant ExprNode::Coalesce with 1 element"},
}};

using Parsed = std::variant<LiteralValue, std::string, ExprNode, std::optional<ExprNode>, std::vector<ExprNode>,
                            std::vector<CaseBranch>, BinaryOp, UnaryOp>;
using Slots = std::array<std::optional<Parsed>, 3>;

// Declared ahead because read_branch and read_member call it while it calls read_member.
Result<ExprNode> read_expr(const Json& value, bool nested, int depth);

// The JSON type alone picks the alternative, with no conversion between text, number and boolean.
// Arrays and objects are refused.
Result<LiteralValue> read_literal(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return LiteralValue{};
    case Json::value_t::boolean: return LiteralValue{v.get<bool>()};
    case Json::value_t::number_integer: return LiteralValue{v.get<std::int64_t>()};
    // The JSON library keeps non-negative integers as unsigned, so ordinary positive numbers
    // arrive here and must be brought back to int64.
    case Json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return LiteralValue{static_cast<std::int64_t>(u)};
      }
      // Above the int64 range the value becomes a double instead of wrapping to a negative number:
      // 9223372036854775807 stays an integer, 9223372036854775808 turns into a float and may lose
      // low digits for other values.
      return LiteralValue{static_cast<double>(u)};
    }
    case Json::value_t::number_float: return LiteralValue{v.get<double>()};
    case Json::value_t::string: return LiteralValue{v.get<std::string>()};
    default: return make_error("data did not match any variant of untagged enum LiteralValue");
  }
}

Result<std::string> read_text(const Json& v) {
  if (!v.is_string()) return make_error(json::invalid_type(json::describe(v), "a string"));
  return v.get<std::string>();
}

// An operator: "Add", or {"Add": null} / {"Add": {}}. Gives the operator number.
Result<std::size_t> read_operator(const Json& v, std::span<const std::string_view> names) {
  auto find = [&](const std::string& s) -> Result<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      // Spellings come in threes, so "Sub" at index 4 gives operator 1.
      if (names[i] == s) return i / 3;
    }
    return make_error(json::unknown_variant(s, json::expected_names(names)));
  };
  if (v.is_string()) return find(v.get_ref<const std::string&>());
  if (v.is_object()) {
    // The object form names the operator by its key, so an empty object or a second key leaves the
    // choice undefined and is an error.
    if (v.size() != 1) return make_error(json::invalid_value(json::describe(v), "map with a single key"));
    auto it = v.begin();
    // The name is looked up before the payload is examined, so an unknown operator is the error
    // reported even when its payload is wrong as well.
    auto op = find(it.key());
    if (!op) return op;
    const Json& unit = it.value();
    if (!(unit.is_null() || (unit.is_object() && unit.empty()))) {
      return make_error(json::invalid_type(json::describe(unit), "unit"));
    }
    return op;
  }
  return make_error(json::invalid_type(json::describe(v), "string or map"));
}

// Accepts {"condition": ..., "value": ...} or [condition, value]. Both expressions are required in
// either form, and their kinds may be given by number because they are read as nested.
Result<CaseBranch> read_branch(const Json& v, int depth) {
  std::optional<ExprNode> condition, value;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::optional<ExprNode>* slot = it.key() == "condition" ? &condition : it.key() == "value" ? &value : nullptr;
      // Unknown keys are skipped without parsing their values, so a malformed expression under
      // such a key does no harm.
      if (!slot) continue;
      auto e = read_expr(it.value(), true, depth + 1);
      if (!e) return std::move(e).take_error();
      slot->emplace(std::move(e).value());
    }
    if (!condition) return make_error(json::missing_field("condition"));
    if (!value) return make_error(json::missing_field("value"));
    return CaseBranch{std::move(*condition), std::move(*value)};
  }
  if (v.is_array()) {
    const std::size_t given = v.size();
    // Elements are read before the length is judged, so a bad first expression is reported ahead
    // of a wrong count. At most two are read: of [c, v, x], x is not parsed and the length error
    // for 3 follows.
    for (std::size_t i = 0; i < given && i < 2; ++i) {
      auto e = read_expr(v[i], true, depth + 1);
      if (!e) return std::move(e).take_error();
      (i == 0 ? condition : value).emplace(std::move(e).value());
    }
    if (given < 2) return make_error(json::invalid_length(given, "struct CaseBranch with 2 elements"));
    if (given > 2) return make_error(json::invalid_length(given, elements_in_sequence(2)));
    return CaseBranch{std::move(*condition), std::move(*value)};
  }
  return make_error(json::invalid_type(json::describe(v), "struct CaseBranch"));
}

// Reads one member according to its declared type. Each result is stored by explicit index, which
// is the contract with take in build; the index in each case must stay equal to the position of
// that type in Parsed.
Result<Parsed> read_member(MemberType type, const Json& v, int depth) {
  switch (type) {
    case MemberType::Literal: {
      auto r = read_literal(v);
      if (!r) return std::move(r).take_error();
      return Parsed{std::in_place_index<0>, std::move(r).value()};
    }
    case MemberType::Text: {
      auto r = read_text(v);
      if (!r) return std::move(r).take_error();
      return Parsed{std::in_place_index<1>, std::move(r).value()};
    }
    case MemberType::Expr: {
      auto r = read_expr(v, true, depth + 1);
      if (!r) return std::move(r).take_error();
      return Parsed{std::in_place_index<2>, std::move(r).value()};
    }
    case MemberType::OptionalExpr: {
      // An explicit null fills the slot with an empty optional, while a left-out default leaves
      // the slot itself empty. build treats both as no default.
      if (v.is_null()) return Parsed{std::in_place_index<3>, std::nullopt};
      auto r = read_expr(v, true, depth + 1);
      if (!r) return std::move(r).take_error();
      // The index matters here: left to overload choice, a bare ExprNode would land in alternative
      // 2 and take<3> would throw.
      return Parsed{std::in_place_index<3>, std::move(r).value()};
    }
    case MemberType::ExprList: {
      if (!v.is_array()) return make_error(json::invalid_type(json::describe(v), "a sequence"));
      std::vector<ExprNode> list;
      list.reserve(v.size());
      for (const Json& element : v) {
        auto r = read_expr(element, true, depth + 1);
        if (!r) return std::move(r).take_error();
        list.push_back(std::move(r).value());
      }
      return Parsed{std::in_place_index<4>, std::move(list)};
    }
    case MemberType::BranchList: {
      if (!v.is_array()) return make_error(json::invalid_type(json::describe(v), "a sequence"));
      std::vector<CaseBranch> list;
      list.reserve(v.size());
      for (const Json& element : v) {
        // A branch adds a level of its own and read_branch adds another for its expressions, so
        // those sit three levels... below the CaseWhen.
        auto r = read_branch(element, depth + 1);
        if (!r) return std::move(r).take_error();
        list.push_back(std::move(r).value());
      }
      return Parsed{std::in_place_index<5>, std::move(list)};
    }
    case MemberType::BinaryOperator: {
      auto r = read_operator(v, kBinaryOpNames);
      if (!r) return std::move(r).take_error();
      // The table has 45 names, so the result is at most 14 and the cast gives a declared
      // enumerator.
      return Parsed{std::in_place_index<6>, static_cast<BinaryOp>(*r)};
    }
    case MemberType::UnaryOperator: {
      auto r = read_operator(v, kUnaryOpNames);
      if (!r) return std::move(r).take_error();
      return Parsed{std::in_place_index<7>, static_cast<UnaryOp>(*r)};
    }
  }
  return make_error("unreachable member type");
}

template <std::size_t I>
auto take(Slots& slots, std::size_t i) {
  return std::get<I>(std::move(*slots[i]));
}

// Expects the slots as kKinds lays them out for this kind, with all required members present;
// read_expr calls it after read_tagged_record has succeeded.
ExprNode build(std::size_t kind, Slots& s) {
  switch (kind) {
    case 0: return LiteralNode{take<0>(s, 0)};
    case 1: return FieldRefNode{take<1>(s, 0), take<1>(s, 1)};
    case 2: return DirectFieldRefNode{take<1>(s, 0)};
    case 3: return BinaryOpNode{take<6>(s, 0), take<2>(s, 1), take<2>(s, 2)};
    case 4: return UnaryOpNode{take<7>(s, 0), take<2>(s, 1)};
    case 5: return FunctionCallNode{take<1>(s, 0), take<4>(s, 1)};
    case 6: {
      CaseWhenNode node{take<5>(s, 0), std::nullopt};
      // Slot 1 is the one slot that may be empty, so it is tested before take dereferences it.
      if (s[1]) {
        if (auto d = take<3>(s, 1)) node.default_value.emplace(std::move(*d));
      }
      return node;
    }
    case 7: return CastNode{take<2>(s, 0), take<1>(s, 1)};
    case 8: return FieldAccessNode{take<2>(s, 0), take<1>(s, 1)};
    case 9: return IsNullNode{take<2>(s, 0)};
    case 10: return IsNotNullNode{take<2>(s, 0)};
    default: return CoalesceNode{take<4>(s, 0)};
  }
}

Result<ExprNode> read_expr(const Json& value, bool nested, int depth) {
  // Checked before any work, so a tree that is too deep ends with an error instead of exhausting
  // the stack.
  if (depth > kMaxExprDepth) return make_error("recursion limit exceeded");
  Slots slots;
  auto read = [depth](const Member& member, const Json& v) { return read_member(member.type, v, depth); };
  // Only CaseWhen's default may be left out, and only in the object form.
  auto may_be_absent = [](const Member& member, bool array_form) {
    return !array_form && member.type == MemberType::OptionalExpr;
  };
  // For ["BinaryOp", "Add", l, r] the kind is 3 and slots 0 to 2 receive the operator, l and r.
  // The slots are used after the error check alone, since a failure may leave them partly filled.
  auto kind = read_tagged_record(value, nested, kKindNames, 2, "ExprNode", kKinds, slots, read, may_be_absent);
  if (!kind) return std::move(kind).take_error();
  return build(*kind, slots);
}

}  // namespace

// Picks the middle spelling: Gte is 10, and 10 * 3 + 1 = 31 is "Gte". A value outside the enum
// would index past the table.
std::string_view binary_op_name(BinaryOp op) { return kBinaryOpNames[static_cast<std::size_t>(op) * 3 + 1]; }
std::string_view unary_op_name(UnaryOp op) { return kUnaryOpNames[static_cast<std::size_t>(op) * 3 + 1]; }

// The top level starts at depth 0 with nested false, which is what rules out a kind given by
// number.
Result<ExprNode> parse_expr_node(const json::Json& value) { return read_expr(value, false, 0); }
Result<ExprNode> parse_nested_expr_node(const json::Json& value) { return read_expr(value, true, 0); }

}  // namespace velmora::expr
