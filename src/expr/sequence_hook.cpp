/*
 * Routes the sequence functions to whatever hook the current thread has installed, and answers
 * with fixed values when there is none.
 */
#include "expr/sequence_hook.h"

#include "base/text.h"

namespace velmora::expr {
namespace {
// Borrowed, not owned: the functions must outlive the scope that installed them.
thread_local SequenceFunctions* t_functions = nullptr;
}

SequenceHookScope::SequenceHookScope(SequenceFunctions* functions) : previous_(t_functions) {
  t_functions = functions;
}
// Scopes must end in reverse order on the thread that opened them, or a stale pointer is put back.
SequenceHookScope::~SequenceHookScope() { t_functions = previous_; }

SequenceFunctions* current_sequence_functions() { return t_functions; }

std::optional<std::string> sequence_counter_name(const std::vector<plan::Value>& args) {
  if (args.empty() || args.front().kind() != plan::ValueKind::String) return std::nullopt;
  std::string_view name = text::trim(args.front().as_string());
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

bool is_sequence_function(std::string_view lower_name) {
  return lower_name == "next" || lower_name == "current" || lower_name == "reset";
}

std::optional<plan::Value> call_sequence_function(std::string_view lower_name, const std::vector<plan::Value>& args) {
  if (!is_sequence_function(lower_name)) return std::nullopt;
  if (t_functions) return t_functions->call(lower_name, args);
  // Nothing is counted without a hook, so repeated "next" calls on one counter give 1 each time.
  if (lower_name == "next" && sequence_counter_name(args)) return plan::Value::integer(1);
  return plan::Value::null();
}

}  // namespace velmora::expr
