#pragma once
// Script statements as the plan stores them: thirteen kinds, each owning its expressions and
// nested statement lists. Reading checks shapes and types only; what `action` of an Expect
// means is decided when the script is compiled (script_block.h).
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "expr/expr_node.h"
#include "base/json.h"

namespace velmora::expr {

struct ScriptStmt;
using ScriptStmtList = std::vector<ScriptStmt>;

struct LetStmt {
  std::string name;
  ExprNode expr;
};
struct AssignStmt {
  std::string field;
  ExprNode expr;
};
struct SetVarStmt {
  std::string name;
  ExprNode expr;
};
struct DoStmt {
  ExprNode expr;
};
struct IfStmt {
  ExprNode cond;
  ScriptStmtList then_block;
  ScriptStmtList else_block;
};
struct SkipStmt {};
struct RejectStmt {
  std::optional<ExprNode> reason;
};
struct ExpectStmt {
  ExprNode cond;
  std::string action;
  std::optional<ExprNode> message;
  std::string label;
};
struct LogStmt {
  ExprNode expr;
};
struct ErrorStmt {
  ExprNode expr;
};
struct EmitStmt {};
struct RepeatStmt {
  ExprNode count;
  std::optional<std::string> var_name;
  ScriptStmtList body;
};
struct ForStmt {
  std::string var_name;
  ExprNode list;
  ScriptStmtList body;
};

// The variant index is the kind number of the plan format (Let = 0 ... For = 12).
struct ScriptStmt : TaggedNode<std::variant<LetStmt, AssignStmt, SetVarStmt, DoStmt, IfStmt, SkipStmt, RejectStmt,
                                            ExpectStmt, LogStmt, ErrorStmt, EmitStmt, RepeatStmt, ForStmt>> {
  using TaggedNode::TaggedNode;
};

// A statement of the script's top-level list: the kind must be named.
Result<ScriptStmt> parse_script_stmt(const json::Json& value);
// A statement of a list held by another statement: the kind may also be its number (0 to 12).
Result<ScriptStmt> parse_nested_script_stmt(const json::Json& value);
// The script's top-level list: a JSON array of statements read with parse_script_stmt. The
// first failure is the one message.
Result<ScriptStmtList> parse_script_body(const json::Json& value);

}  // namespace velmora::expr
