#include "expr/sequence_hook.h"

namespace velmora::expr {
namespace {
thread_local SequenceFunctions* t_functions = nullptr;
}

SequenceHookScope::SequenceHookScope(SequenceFunctions* functions) : previous_(t_functions) {
  t_functions = functions;
}
SequenceHookScope::~SequenceHookScope() { t_functions = previous_; }

SequenceFunctions* current_sequence_functions() { return t_functions; }

std::optional<plan::Value> call_sequence_function(std::string_view lower_name, const std::vector<plan::Value>& args) {
  if (lower_name != "next" && lower_name != "current" && lower_name != "reset") return std::nullopt;
  if (t_functions) return t_functions->call(lower_name, args);
  if (lower_name == "next") return plan::Value::integer(1);
  return plan::Value::null();
}

}  // namespace velmora::expr
