#pragma once
// The process-wide registry from run id to the run's termination token, through which the
// Ctrl-C watcher finds the run to stop. Locked only for one lookup, insertion or removal at a
// time; never while a token is cancelled.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"
#include "engine/termination_token.h"

namespace velmora::engine {

class ActiveRuns {
 public:
  static ActiveRuns& global();

  // An entry already under the id is replaced (its handle released).
  void insert(const std::string& run_id, TerminationToken token);
  void remove(std::string_view run_id);
  std::optional<TerminationToken> find(std::string_view run_id) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, TerminationToken> runs_;
};

// Cancels the token of the run, or fails with "run '{}' not found (already finished?)".
Result<void> stop_run(std::string_view run_id);

}  // namespace velmora::engine
