#pragma once
// Reading expression trees from plan JSON: an object tagged by "kind" (members in any order,
// unknown members ignored, types strict) or an array [kind, members in declared order].
// The first failure ends the reading and is the one message; no position is reported.
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "expr/expr_node.h"
#include "base/json.h"

namespace velmora::plan {
struct SettingsAt;  // plan/settings_record_reader.h
}

namespace velmora::expr {

// An expression read directly from a node setting: the kind must be named.
Result<ExprNode> parse_expr_node(const json::Json& value);
// An expression that is a member of another expression or of a statement: the kind may also
// be given by its number (0 to 11).
Result<ExprNode> parse_nested_expr_node(const json::Json& value);

// A settings record member holding an expression. Where the member may be none (an optional
// or a shared pointer), JSON null gives none without asking the expression reader.
template <class T, auto M>
Result<void> settings_expr(const plan::SettingsAt&, const json::Json& v, T& out) {
  using Member = std::remove_cvref_t<decltype(out.*M)>;
  if constexpr (!std::is_same_v<Member, ExprNode>) {
    if (v.is_null()) {
      out.*M = Member{};
      return {};
    }
  }
  auto e = parse_expr_node(v);
  if (!e) return std::move(e).take_error();
  if constexpr (std::is_same_v<Member, std::shared_ptr<const ExprNode>>) {
    out.*M = std::make_shared<const ExprNode>(std::move(*e));
  } else {
    out.*M = std::move(*e);
  }
  return {};
}

}  // namespace velmora::expr
