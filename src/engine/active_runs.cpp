/*
 * Keeps a process-wide table from run id to termination token, so that a run can be stopped by its
 * id. A mutex guards each access, and stop_run looks up a token and cancels it.
 */
#include "engine/active_runs.h"

#include <fmt/format.h>

namespace velmora::engine {

ActiveRuns& ActiveRuns::global() {
  static ActiveRuns* runs = new ActiveRuns();  // never destroyed: used until the process ends
  return *runs;
}

void ActiveRuns::insert(const std::string& run_id, TerminationToken token) {
  // Declared before the lock so that it is destroyed after unlocking: a replaced token is torn
  // down outside the mutex.
  std::optional<TerminationToken> replaced;
  std::lock_guard lock(mutex_);
  auto [it, inserted] = runs_.try_emplace(run_id, token);
  if (!inserted) {
    replaced.emplace(std::move(it->second));
    it->second = std::move(token);
  }
}

void ActiveRuns::remove(std::string_view run_id) {
  std::lock_guard lock(mutex_);
  auto it = runs_.find(std::string(run_id));
  if (it != runs_.end()) runs_.erase(it);
}

std::optional<TerminationToken> ActiveRuns::find(std::string_view run_id) const {
  std::lock_guard lock(mutex_);
  auto it = runs_.find(std::string(run_id));
  if (it == runs_.end()) return std::nullopt;
  // Returns a copy made under the lock, which stays usable if the entry is removed meanwhile.
  return it->second;
}

Result<void> stop_run(std::string_view run_id) {
  // The registry is unlocked again before the token is cancelled.
  std::optional<TerminationToken> token = ActiveRuns::global().find(run_id);
  if (!token) return make_error(fmt::format("run '{}' not found (already finished?)", run_id));
  token->cancel();
  return {};
}

}  // namespace velmora::engine
