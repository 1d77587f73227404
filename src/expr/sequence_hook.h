#pragma once
// The lane's named counters as function calls ("next", "current", "reset"). The counters live
// in the engine; expression evaluation reaches them through the hook the running node task
// installs on its thread for the length of its synchronous work (SequenceHookScope), since
// call_builtin_function receives neither the context nor the lane state.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plan/value.h"

namespace velmora::expr {

class SequenceFunctions {
 public:
  virtual ~SequenceFunctions() = default;
  // Called only with "next", "current" or "reset" and the evaluated arguments; never fails
  // (a bad counter name gives Null).
  virtual plan::Value call(std::string_view lower_name, const std::vector<plan::Value>& args) = 0;
};

// Installs functions for the calling thread until the scope ends, then restores the previous
// hook. Scopes nest.
class SequenceHookScope {
 public:
  explicit SequenceHookScope(SequenceFunctions* functions);
  ~SequenceHookScope();
  SequenceHookScope(const SequenceHookScope&) = delete;
  SequenceHookScope& operator=(const SequenceHookScope&) = delete;

 private:
  SequenceFunctions* previous_;
};

SequenceFunctions* current_sequence_functions();

// The counter a sequence call names: its first argument when that is a String, trimmed;
// nullopt when there is no argument, it is not a String or it is blank.
std::optional<std::string> sequence_counter_name(const std::vector<plan::Value>& args);

// "next", "current" or "reset" (lower case).
bool is_sequence_function(std::string_view lower_name);

// nullopt for every name other than "next", "current" and "reset" (lower case). For those:
// the installed hook's answer; without one, Null when the call names no counter, else Int 1
// for "next" and Null for the others.
std::optional<plan::Value> call_sequence_function(std::string_view lower_name, const std::vector<plan::Value>& args);

}  // namespace velmora::expr
