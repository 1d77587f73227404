/*
 * Turns planned counters and lane variables into settings, and draws counter values from tables
 * kept per node. The store finds the lane's registry, the registry finds the node's scope, and the
 * scope works on an entry of two optional values: the last one given and one set by a reset.
 * Settings do not change once built, so they are read without a lock, while the store, the
 * registries and the scopes guard their own tables with a mutex.
 */
#include "engine/counter_registry.h"

#include <cmath>

#include "base/numbers.h"
#include "base/text.h"

namespace velmora::engine {
namespace {

std::optional<std::int64_t> whole_float(double d) {
  // The finiteness test is needed because an infinity equals its own truncation and would pass as
  // whole. 3.0 gives 3, while 3.5 gives nothing.
  if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
  return numbers::saturating_to_i64(d);
}

std::optional<std::int64_t> whole_text(std::string_view text) {
  text = text::trim(text);
  // Integers are tried first because a double cannot hold every 64-bit value: 9007199254740993
  // would come back as 9007199254740992.
  if (auto i = numbers::parse_i64(text)) return i;
  // Digits beyond the 64-bit range still read as a (whole) float and saturate.
  if (auto d = numbers::parse_finite_float(text)) return whole_float(*d);
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> value_as_integer(const plan::Value& v) {
  switch (v.kind()) {
    case plan::ValueKind::Int:
      return v.as_int();
    case plan::ValueKind::Float:
      return whole_float(v.as_float());
    case plan::ValueKind::Decimal: {
      const plan::Decimal& d = v.as_decimal();
      if (d.normalized().scale() != 0) return std::nullopt;
      return d.to_i64();
    }
    case plan::ValueKind::String:
      return whole_text(v.as_string());
    default:
      return std::nullopt;
  }
}

CounterSettings build_counter_settings(const std::vector<plan::CounterPlan>& counters,
                                       const plan::LaneVariables& variables) {
  CounterSettings settings;
  for (const auto& [name, value] : variables) {
    // A variable without a whole value is left out, so a counter of that name keeps the default
    // start.
    if (auto i = value_as_integer(value)) settings.whole_variables.insert_or_assign(name, *i);
  }
  for (const plan::CounterPlan& plan : counters) {
    if (text::is_blank(plan.name)) continue;
    CounterSpec spec;
    if (auto it = settings.whole_variables.find(plan.name); it != settings.whole_variables.end()) {
      spec.start = it->second;
    }
    // A step of 0 would repeat one number for ever, so it counts as 1. Other steps are kept,
    // negative ones included, which count down.
    spec.step = plan.step == 0 ? 1 : plan.step;
    spec.reset = plan.reset;
    settings.declared.insert_or_assign(plan.name, spec);
  }
  return settings;
}

CounterSpec lookup_counter_settings(const CounterSettings& settings, std::string_view name) {
  if (auto it = settings.declared.find(name); it != settings.declared.end()) return it->second;
  CounterSpec spec;
  if (auto it = settings.whole_variables.find(name); it != settings.whole_variables.end()) spec.start = it->second;
  return spec;
}

CounterScope::CounterScope(std::shared_ptr<const CounterSettings> settings) : settings_(std::move(settings)) {}

plan::Value CounterScope::call(std::string_view lower_name, const std::vector<plan::Value>& args) {
  std::optional<std::string> name = expr::sequence_counter_name(args);
  if (!name) return plan::Value::null();
  if (lower_name == "next") return next(*name);
  if (lower_name == "current") return current(*name);
  if (lower_name == "reset") {
    // Without a second argument, or with one that is not a whole number, the value stays empty and
    // the counter begins again at its configured start.
    std::optional<std::int64_t> value;
    if (args.size() >= 2) value = value_as_integer(args[1]);
    reset(*name, value);
  }
  return plan::Value::null();
}

plan::Value CounterScope::next(const std::string& name) {
  const CounterSpec spec = lookup_counter_settings(*settings_, name);
  std::lock_guard lock(mutex_);
  CounterState& state = states_[name];
  // A pending reset wins, then the last value plus the step, then the start. With start 10 and
  // step 5 the calls give 10, 15, 20; after a reset to 3 they give 3, then 8.
  std::int64_t value = spec.start;
  if (state.pending_reset) {
    value = *state.pending_reset;
  } else if (state.current) {
    std::optional<std::int64_t> moved = numbers::checked_add(*state.current, spec.step);
    if (!moved) return plan::Value::null();  // the counter stays where it was
    value = *moved;
  }
  state.pending_reset.reset();
  state.current = value;
  return plan::Value::integer(value);
}

plan::Value CounterScope::current(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = states_.find(name);
  // An entry can exist without a current value: after a reset, this gives null until next is
  // called.
  if (it == states_.end() || !it->second.current) return plan::Value::null();
  return plan::Value::integer(*it->second.current);
}

void CounterScope::reset(const std::string& name, std::optional<std::int64_t> value) {
  std::lock_guard lock(mutex_);
  CounterState& state = states_[name];
  // Clearing the last value matters even when no new one is given, since next would otherwise go
  // on counting from it.
  state.current.reset();
  state.pending_reset = value;
}

void CounterScope::drop_session_counters() {
  std::lock_guard lock(mutex_);
  // Erasing the entry also discards a reset still waiting in it. Undeclared counters have the run
  // mode and therefore stay.
  std::erase_if(states_, [this](const auto& entry) {
    return lookup_counter_settings(*settings_, entry.first).reset == CounterReset::Session;
  });
}

CounterRegistry::CounterRegistry(std::shared_ptr<const CounterSettings> settings) : settings_(std::move(settings)) {}

std::shared_ptr<CounterScope> CounterRegistry::scope_for(const std::string& node_id) {
  std::lock_guard lock(mutex_);
  std::shared_ptr<CounterScope>& scope = scopes_[node_id];
  if (!scope) scope = std::make_shared<CounterScope>(settings_);
  return scope;
}

void CounterRegistry::drop_session_counters() {
  std::lock_guard lock(mutex_);
  for (auto& [node_id, scope] : scopes_) scope->drop_session_counters();
}

CounterRegistryStore& CounterRegistryStore::global() {
  static CounterRegistryStore* store = new CounterRegistryStore();  // used until the process ends
  return *store;
}

std::shared_ptr<CounterRegistry> CounterRegistryStore::registry_for_session(
    const std::string& run_id, const std::string& lane_id, const std::vector<plan::CounterPlan>& counters,
    const plan::LaneVariables& variables) {
  // The lock is held from the search to the insertion, so two sessions starting together cannot
  // build two registries for one lane.
  std::lock_guard lock(mutex_);
  std::pair<std::string, std::string> key{run_id, lane_id};
  if (auto it = registries_.find(key); it != registries_.end()) {
    it->second->drop_session_counters();
    return it->second;
  }
  auto registry = std::make_shared<CounterRegistry>(
      std::make_shared<const CounterSettings>(build_counter_settings(counters, variables)));
  registries_.emplace(std::move(key), registry);
  return registry;
}

void CounterRegistryStore::remove_run(std::string_view run_id) {
  // Locals are destroyed in reverse order, so this vector has to be declared before the lock.
  std::vector<std::shared_ptr<CounterRegistry>> removed;  // released after the unlock
  std::lock_guard lock(mutex_);
  // Keys sort by run id, then lane id, so the entries of a run lie side by side. The search starts
  // at the lowest possible lane id, and the loop stops at the first key of another run.
  auto it = registries_.lower_bound({std::string(run_id), std::string()});
  while (it != registries_.end() && it->first.first == run_id) {
    removed.push_back(std::move(it->second));
    it = registries_.erase(it);
  }
}

std::size_t CounterRegistryStore::size() const {
  std::lock_guard lock(mutex_);
  return registries_.size();
}

}  // namespace velmora::engine
