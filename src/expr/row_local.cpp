/*
 * Walks a compiled expression tree and answers whether its value depends only on the row and fixed
 * variables. is_row_local handles one node by its type and recurses into its operands, while
 * all_row_local does the same for argument lists. Calls are the only nodes that can say no by
 * themselves; other nodes merely pass on the answer of their children.
 */
#include "expr/row_local.h"

#include <string_view>
#include <type_traits>
#include <variant>

#include "expr/builtin_functions.h"
#include "expr/extended_functions.h"
#include "expr/sequence_hook.h"

namespace velmora::expr {

namespace {

// Compares exactly, so the name must already be in lower case.
bool is_clock_function(std::string_view lower_name) {
  return lower_name == "now" || lower_name == "current_timestamp" || lower_name == "today" ||
         lower_name == "current_date";
}

bool is_row_local_call(const CallExpr& e) {
  // Tested before e.core, so that these names are turned down whatever e.core holds.
  if (is_sequence_function(e.name) || is_clock_function(e.name)) return false;
  // A name that is neither core nor extended is unknown, and calling it has a visible effect.
  if (!e.core && !is_extended_function(e.name)) return false;
  return all_row_local(e.args);
}

}  // namespace

bool is_row_local(const CompiledExpr& expr) {
  return std::visit(
      [](const auto& e) -> bool {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ConstExpr> || std::is_same_v<T, FieldRefExpr> ||
                      std::is_same_v<T, DirectFieldRefExpr> || std::is_same_v<T, VarConstExpr> ||
                      std::is_same_v<T, VarAllExpr>) {
          return true;
        } else if constexpr (std::is_same_v<T, BinaryExpr> || std::is_same_v<T, AndExpr> ||
                             std::is_same_v<T, OrExpr>) {
          return is_row_local(*e.left) && is_row_local(*e.right);
        } else if constexpr (std::is_same_v<T, VarDynamicExpr>) {
          // The variable's name is itself computed, so that expression decides.
          return is_row_local(*e.name);
        } else if constexpr (std::is_same_v<T, CallExpr>) {
          return is_row_local_call(e);
        } else if constexpr (std::is_same_v<T, LambdaCallExpr>) {
          return is_row_local(*e.list) && is_row_local(*e.body);
        } else if constexpr (std::is_same_v<T, DecodeMapExpr>) {
          // The first star opens the optional and the second follows the pointer; an absent
          // default adds no condition.
          return is_row_local(*e.subject) && (!e.default_value || is_row_local(**e.default_value));
        } else if constexpr (std::is_same_v<T, CaseWhenExpr>) {
          // The check is static: one unsuitable branch rules out the whole expression, even if no
          // row would ever take it.
          for (const CompiledBranch& b : e.branches) {
            if (!is_row_local(b.condition) || !is_row_local(b.value)) return false;
          }
          return !e.default_value || is_row_local(**e.default_value);
        } else if constexpr (std::is_same_v<T, CoalesceExpr>) {
          return all_row_local(e.args);
        } else {
          // Not, Neg, Cast, FieldAccess, IsNull, IsNotNull: one operand.
          return is_row_local(*e.operand);
        }
      },
      expr.node);
}

// True for an empty list, so a known function called without arguments qualifies.
bool all_row_local(std::span<const CompiledExpr> exprs) {
  for (const CompiledExpr& e : exprs) {
    if (!is_row_local(e)) return false;
  }
  return true;
}

}  // namespace velmora::expr
