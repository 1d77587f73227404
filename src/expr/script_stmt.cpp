/*
 * Turns the JSON form of script statements into ScriptStmt trees. read_stmt has read_tagged_record
 * resolve the kind and fill a small array of slots, with read_member converting one JSON value per
 * slot; build then moves the slots into the struct of that kind. Statement lists go back through
 * read_stmt_list to read_stmt, one depth level further down. The kind number ties the tables and
 * build together, so their orders must agree. The first error ends the whole read and is passed up
 * unchanged.
 */
#include "expr/script_stmt.h"

#include <array>

#include "expr/expr_node_reader.h"
#include "expr/tagged_enum.h"

namespace velmora::expr {
// The statement reader's tables and helpers are named like those of the expression reader;
// a namespace of their own keeps the two apart when both are compiled in one batch.
namespace stmt_reader {
namespace {

using json::Json;

// Outside documents are at most json::kMaxDepth containers deep and every statement level
// takes at least one; this guards only documents built elsewhere.
constexpr int kMaxStmtDepth = json::kMaxDepth + 1;

// The position is the kind number: it must match the rows of kKinds, the cases in build and the
// variant order of ScriptStmt.
constexpr std::array<std::string_view, 13> kKindNames = {
    "Let", "Assign", "SetVar", "Do", "If", "Skip", "Reject", "Expect", "Log", "Error", "Emit", "Repeat", "For",
};

// The types with a default (none, or an empty list) may be absent.
enum class MemberType { Text, Expr, OptionalExpr, OptionalText, StmtList };

// Text and Expr are the required types. build relies on this: take_expr reads its slot without
// asking whether it was filled.
bool has_default(MemberType type) { return type != MemberType::Text && type != MemberType::Expr; }

using Member = RecordMember<MemberType>;
using KindSpec = RecordKind<MemberType, 4>;

// A member's position in its row is the slot build takes it from: Expect's label is slot 3. Expect
// fills all four places, so a kind with five members needs both KindSpec and Slots widened.
constexpr std::array<KindSpec, 13> kKinds = {{
    {{{{"name", MemberType::Text}, {"expr", MemberType::Expr}}}, 2, "struct variant ScriptStmt::Let with 2 elements"},
    {{{{"field", MemberType::Text}, {"expr", MemberType::Expr}}}, 2, "struct variant ScriptStmt::Assign with 2 elements"},
    {{{{"name", MemberType::Text}, {"expr", MemberType::Expr}}}, 2, "struct variant ScriptStmt::SetVar with 2 elements"},
    {{{{"expr", MemberType::Expr}}}, 1, "struct variant ScriptStmt::Do with 1 element"},
    {{{{"cond", MemberType::Expr}, {"then", MemberType::StmtList}, {"else", MemberType::StmtList}}},
     3,
     "struct variant ScriptStmt::If with 3 elements"},
    {{}, 0, ""},
    {{{{"reason", MemberType::OptionalExpr}}}, 1, ""},
    {{{{"cond", MemberType::Expr},
       {"action", MemberType::Text},
       {"message", MemberType::OptionalExpr},
       {"label", MemberType::Text}}},
     4,
     "struct variant ScriptStmt::Expect with 4 elements"},
    {{{{"expr", MemberType::Expr}}}, 1, "struct variant ScriptStmt::Log with 1 element"},
    {{{{"expr", MemberType::Expr}}}, 1, "struct variant ScriptStmt::Error with 1 element"},
    {{}, 0, ""},
    {{{{"count", MemberType::Expr}, {"varName", MemberType::OptionalText}, {"body", MemberType::StmtList}}},
     3,
     "struct variant ScriptStmt::Repeat with 3 elements"},
    {{{{"varName", MemberType::Text}, {"list", MemberType::Expr}, {"body", MemberType::StmtList}}},
     3,
     "struct variant ScriptStmt::For with 3 elements"},
}};

// An absent member with a default reads as the default of its type.
using Parsed = std::variant<std::string, ExprNode, std::optional<ExprNode>, std::optional<std::string>, ScriptStmtList>;
using Slots = std::array<std::optional<Parsed>, 4>;

// Declared ahead because reading is mutually recursive: read_stmt, read_member, read_stmt_list and
// read_stmt again.
Result<ScriptStmt> read_stmt(const Json& value, bool nested, int depth);

// Elements get the list's own depth, so a long list costs no depth, only nesting does. An empty
// array gives an empty list.
Result<ScriptStmtList> read_stmt_list(const Json& v, bool nested, int depth) {
  if (!v.is_array()) return make_error(json::invalid_type(json::describe(v), "a sequence"));
  ScriptStmtList list;
  list.reserve(v.size());
  for (const Json& element : v) {
    auto r = read_stmt(element, nested, depth);
    if (!r) return std::move(r).take_error();
    list.push_back(std::move(r).value());
  }
  return list;
}

// The alternative is chosen by index, because a plain and an optional value of the same type are
// separate alternatives of Parsed. The index must be the one build asks take for; std::get throws
// on a mismatch.
Result<Parsed> read_member(MemberType type, const Json& v, int depth) {
  switch (type) {
    case MemberType::Text:
      if (!v.is_string()) return make_error(json::invalid_type(json::describe(v), "a string"));
      return Parsed{std::in_place_index<0>, v.get<std::string>()};
    case MemberType::Expr: {
      auto r = parse_nested_expr_node(v);
      if (!r) return std::move(r).take_error();
      return Parsed{std::in_place_index<1>, std::move(r).value()};
    }
    case MemberType::OptionalExpr: {
      // An explicit null reads like an absent member: no expression.
      if (v.is_null()) return Parsed{std::in_place_index<2>, std::nullopt};
      auto r = parse_nested_expr_node(v);
      if (!r) return std::move(r).take_error();
      return Parsed{std::in_place_index<2>, std::move(r).value()};
    }
    case MemberType::OptionalText:
      if (v.is_null()) return Parsed{std::in_place_index<3>, std::nullopt};
      if (!v.is_string()) return make_error(json::invalid_type(json::describe(v), "a string"));
      return Parsed{std::in_place_index<3>, v.get<std::string>()};
    case MemberType::StmtList: {
      // Lists inside a statement accept numeric kinds, hence true. Statements of a top-level If's
      // then-block are read at depth 1, those of an If within it at depth 2. A null is refused
      // here, although the member may be left out.
      auto r = read_stmt_list(v, true, depth + 1);
      if (!r) return std::move(r).take_error();
      return Parsed{std::in_place_index<4>, std::move(r).value()};
    }
  }
  return make_error("unreachable member type");
}

// Moves the value out, so each slot can be taken only once. The default is an empty optional or an
// empty list; required members never reach it after a successful read.
template <std::size_t I>
auto take(Slots& slots, std::size_t i) {
  using T = std::variant_alternative_t<I, Parsed>;
  if (!slots[i]) return T{};  // a defaulted member that was absent
  return std::get<I>(std::move(*slots[i]));
}

ExprNode take_expr(Slots& slots, std::size_t i) { return std::get<1>(std::move(*slots[i])); }

// Slot numbers follow the member order in kKinds: Repeat takes its count from 0, varName from 1
// and body from 2. The default case stands for kind 12, so a new kind needs a case of its own or
// it would be built as a For.
ScriptStmt build(std::size_t kind, Slots& s) {
  switch (kind) {
    case 0: return LetStmt{take<0>(s, 0), take_expr(s, 1)};
    case 1: return AssignStmt{take<0>(s, 0), take_expr(s, 1)};
    case 2: return SetVarStmt{take<0>(s, 0), take_expr(s, 1)};
    case 3: return DoStmt{take_expr(s, 0)};
    case 4: return IfStmt{take_expr(s, 0), take<4>(s, 1), take<4>(s, 2)};
    case 5: return SkipStmt{};
    case 6: return RejectStmt{take<2>(s, 0)};
    case 7: return ExpectStmt{take_expr(s, 0), take<0>(s, 1), take<2>(s, 2), take<0>(s, 3)};
    case 8: return LogStmt{take_expr(s, 0)};
    case 9: return ErrorStmt{take_expr(s, 0)};
    case 10: return EmitStmt{};
    case 11: return RepeatStmt{take_expr(s, 0), take<3>(s, 1), take<4>(s, 2)};
    default: return ForStmt{take<0>(s, 0), take_expr(s, 1), take<4>(s, 2)};
  }
}

Result<ScriptStmt> read_stmt(const Json& value, bool nested, int depth) {
  // Checked before anything is read, so the recursion stops with an error rather than exhausting
  // the stack.
  if (depth > kMaxStmtDepth) return make_error("recursion limit exceeded");
  Slots slots;
  auto read = [depth](const Member& member, const Json& v) { return read_member(member.type, v, depth); };
  auto may_be_absent = [](const Member& member, bool) { return has_default(member.type); };
  auto kind = read_tagged_record(value, nested, kKindNames, 1, "ScriptStmt", kKinds, slots, read, may_be_absent);
  if (!kind) return std::move(kind).take_error();
  return build(*kind, slots);
}

}  // namespace
}  // namespace stmt_reader

// Depth starts at 0 on each call, so the limit counts levels below the statement passed in, not
// below the document's root.
Result<ScriptStmt> parse_script_stmt(const json::Json& value) { return stmt_reader::read_stmt(value, false, 0); }
Result<ScriptStmt> parse_nested_script_stmt(const json::Json& value) { return stmt_reader::read_stmt(value, true, 0); }

Result<ScriptStmtList> parse_script_body(const json::Json& value) {
  // The false covers the outer list only; read_member switches to true for the lists inside its
  // statements.
  return stmt_reader::read_stmt_list(value, false, 0);
}

}  // namespace velmora::expr
