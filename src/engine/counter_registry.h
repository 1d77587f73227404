#pragma once
// Named counters: numbered sequences drawn by the expression functions next/current/reset and
// by tmap fields written "lane.NAME". Every node keeps its own table of counter values (its
// scope); the tables of a lane live in the lane's registry, which lasts for the whole run so
// that a listening lane's counters carry on from one session to the next. Counters whose
// reset mode is "session" start again at every later session of the lane.
//
// Locks are taken in one order only: the store, then a registry, then a scope.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "expr/sequence_hook.h"
#include "plan/name_map.h"
#include "plan/plan.h"
#include "plan/value.h"

namespace velmora::engine {

using CounterReset = plan::CounterReset;

// Settings of one counter: where it starts, by how much it moves, when it starts again.
struct CounterSpec {
  std::int64_t start = 1;
  std::int64_t step = 1;
  CounterReset reset = CounterReset::Run;
  friend bool operator==(const CounterSpec&, const CounterSpec&) = default;
};

// Built once per lane and run, then shared read-only by the registry and all its scopes.
struct CounterSettings {
  // Declared counters under their names exactly as the plan writes them (not trimmed).
  plan::NameMap<CounterSpec> declared;
  // The lane variables that hold a whole number; they give the start of the counter with the
  // same name.
  plan::NameMap<std::int64_t> whole_variables;
};

CounterSettings build_counter_settings(const std::vector<plan::CounterPlan>& counters,
                                       const plan::LaneVariables& variables);

// The declared settings of the name; an undeclared name starts at its whole-number lane
// variable (else 1), counts by 1 and keeps its value for the run.
CounterSpec lookup_counter_settings(const CounterSettings& settings, std::string_view name);

// The whole number a value stands for: Int; a finite whole Float (saturated); a Decimal
// without fraction inside the 64-bit range; a String that, trimmed, is a signed run of digits
// within range or else reads as a finite whole float. Nothing for every other value.
std::optional<std::int64_t> value_as_integer(const plan::Value& v);

struct CounterState {
  std::optional<std::int64_t> current;        // the last value next gave
  std::optional<std::int64_t> pending_reset;  // what the following next gives
};

// One node's counter table. It is the node's SequenceFunctions: install it with
// expr::SequenceHookScope around synchronous expression evaluation of that node.
class CounterScope final : public expr::SequenceFunctions {
 public:
  explicit CounterScope(std::shared_ptr<const CounterSettings> settings);

  // "next", "current" or "reset" with the evaluated arguments; never fails.
  plan::Value call(std::string_view lower_name, const std::vector<plan::Value>& args) override;

  // Names are taken as given (call() trims them).
  plan::Value next(const std::string& name);
  plan::Value current(const std::string& name) const;
  void reset(const std::string& name, std::optional<std::int64_t> value);

  // Forgets the counters whose reset mode is "session". Takes the scope's lock.
  void drop_session_counters();

 private:
  std::shared_ptr<const CounterSettings> settings_;
  mutable std::mutex mutex_;
  plan::NameMap<CounterState> states_;
};

// The counters of one lane in one run: one scope per node id.
class CounterRegistry {
 public:
  explicit CounterRegistry(std::shared_ptr<const CounterSettings> settings);

  // The node's scope, created on first use; the same node id gets the same scope in every
  // session of the run.
  std::shared_ptr<CounterScope> scope_for(const std::string& node_id);
  const CounterSettings& settings() const { return *settings_; }

  // Called at the start of a later session: every scope forgets its "session" counters.
  void drop_session_counters();

 private:
  std::shared_ptr<const CounterSettings> settings_;
  std::mutex mutex_;
  plan::NameMap<std::shared_ptr<CounterScope>> scopes_;
};

// Process-wide: (run id, lane id) to the lane's registry.
class CounterRegistryStore {
 public:
  static CounterRegistryStore& global();

  // The registry step of a lane session. The first session of the lane in the run builds the
  // settings from the plan's counters and the session's lane variables; a later session gets
  // the same registry, its settings unchanged and its "session" counters forgotten.
  std::shared_ptr<CounterRegistry> registry_for_session(const std::string& run_id, const std::string& lane_id,
                                                        const std::vector<plan::CounterPlan>& counters,
                                                        const plan::LaneVariables& variables);
  // Removes every registry of the run (exact run id).
  void remove_run(std::string_view run_id);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<CounterRegistry>> registries_;
};

}  // namespace velmora::engine
