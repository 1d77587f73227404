/*
 * Keeps an entry per dataset name that is pending, ready or failed, and lets readers sleep while
 * it is pending. Publishing swaps the state under the lock, then writes a line and wakes the
 * readers after the unlock; a woken reader looks the name up again, as the signal itself carries
 * no data. At the end of a node, its guard turns the entries the node left pending into failed
 * ones. Ready datasets are handed out as shared pointers to const, so reading rows needs no lock.
 */
#include "engine/dataset_registry.h"

#include <fmt/format.h>

#include "base/secrets.h"
#include "base/diagnostics.h"

namespace velmora::engine {

std::shared_ptr<DatasetRegistry> build_dataset_registry(const std::vector<plan::DatasetPlan>& datasets) {
  auto registry = std::make_shared<DatasetRegistry>();
  for (const plan::DatasetPlan& plan : datasets) {
    registry->entries_.insert_or_assign(plan.name,
                                        DatasetRegistry::Entry{DatasetRegistry::Pending{}, plan.node_id});
  }
  return registry;
}

bool DatasetRegistry::publish(std::string_view name, State state, std::string_view line, bool only_if_pending) {
  std::optional<State> previous;  // released after the unlock: a replaced dataset may be large
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(name);
    if (it == entries_.end()) {
      if (only_if_pending) return false;
      entries_.emplace(std::string(name), Entry{std::move(state), std::string()});
    } else {
      if (only_if_pending && !std::holds_alternative<Pending>(it->second.state)) return false;
      // The old state is moved out rather than just overwritten, because its watch is still needed
      // to wake the readers after the unlock.
      previous.emplace(std::exchange(it->second.state, std::move(state)));
    }
  }
  diag::stderr_line(line);
  if (previous) {
    // Only the call that ends the pending state finds a watch to set. Replacing a ready or failed
    // entry wakes nobody, since lookups do not wait on those.
    if (auto* pending = std::get_if<Pending>(&*previous)) pending->published.set(true);
  }
  return true;
}

DatasetHandle publish_dataset(DatasetRegistry& registry, std::string_view name, Dataset dataset) {
  // The rows are counted first because the dataset is moved away on the next line.
  const std::size_t rows = dataset.rows.size();
  DatasetHandle handle = std::make_shared<const Dataset>(std::move(dataset));
  registry.publish(name, DatasetRegistry::Ready{handle}, fmt::format("[dataset] '{}': {} rows published", name, rows), false);
  return handle;
}

namespace {

std::string failure_line(std::string_view name, std::string_view message) {
  // The message may carry an outside error text.
  return secrets::mask_secrets(fmt::format("[dataset] '{}': FAILED — {}", name, message));
}

}  // namespace

void publish_dataset_failure(DatasetRegistry& registry, std::string_view name, std::string message) {
  // The line is built before the message is moved into the state.
  std::string line = failure_line(name, message);
  registry.publish(name, DatasetRegistry::Failed{std::move(message)}, line, false);
}

std::size_t fail_unpublished_datasets(DatasetRegistry& registry, std::string_view node_id, std::string_view message) {
  // An empty id names no node, yet it would match entries declared with an empty publisher.
  if (node_id.empty()) return 0;
  // Names are collected under the lock and published after it, because publish locks the same
  // mutex and a std::mutex cannot be locked twice by one thread.
  std::vector<std::string> names;
  {
    std::lock_guard lock(registry.mutex_);
    for (const auto& [name, entry] : registry.entries_) {
      if (entry.publisher == node_id && std::holds_alternative<DatasetRegistry::Pending>(entry.state)) {
        names.push_back(name);
      }
    }
  }
  std::size_t marked = 0;
  for (const std::string& name : names) {
    // A publication that came in meanwhile stands.
    if (registry.publish(name, DatasetRegistry::Failed{std::string(message)}, failure_line(name, message), true)) {
      ++marked;
    }
  }
  return marked;
}

asio::awaitable<Result<DatasetHandle>> lookup_dataset(std::shared_ptr<DatasetRegistry> registry, std::string name) {
  for (;;) {
    // The answer or the watch is carried out of the locked block, so that the coroutine never
    // suspends while holding the mutex. That would block publishers, and the coroutine might
    // resume on a thread that does not own the lock.
    std::optional<Result<DatasetHandle>> answer;
    std::optional<runtime::Watch<bool>> signal;
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(registry->mutex_);
      auto it = registry->entries_.find(name);
      if (it == registry->entries_.end()) {
        answer.emplace(make_error(fmt::format(
            "dataset '{}' not declared in this lane. Publish the Materialize node in the lane (Configuration "
            "tab) and check the name.",
            name)));
      } else if (auto* ready = std::get_if<DatasetRegistry::Ready>(&it->second.state)) {
        answer.emplace(ready->dataset);
      } else if (auto* failed = std::get_if<DatasetRegistry::Failed>(&it->second.state)) {
        answer.emplace(make_error(fmt::format("dataset '{}': {}", name, failed->message)));
      } else {
        // The version is read under the registry's lock: a publication after the unlock
        // changes it, so the wait below cannot miss it.
        signal.emplace(std::get<DatasetRegistry::Pending>(it->second.state).published);
        seen = signal->version();
      }
    }
    if (answer) co_return std::move(*answer);
    auto changed = signal->changed(seen);
    co_await std::move(changed);
  }
}

// The input is passed as a plain pointer, so the caller's optional must outlive this coroutine.
asio::awaitable<Result<DatasetHandle>> lookup_dataset_after_input(std::optional<PortReceiver>* input,
                                                                  std::shared_ptr<DatasetRegistry> registry,
                                                                  std::string name) {
  if (*input) {
    RowBatch discarded;
    for (;;) {
      discarded.clear();
      auto receive = (*input)->receive_many(discarded, kRowBatch);
      if (co_await std::move(receive) == 0) break;
    }
    // This empties the caller's optional, so a later call with the same input goes straight to the
    // lookup.
    input->reset();
  }
  auto lookup = lookup_dataset(std::move(registry), std::move(name));
  co_return co_await std::move(lookup);
}

std::size_t waiting_lookups(const DatasetRegistry& registry, std::string_view name) {
  std::lock_guard lock(registry.mutex_);
  auto it = registry.entries_.find(name);
  if (it == registry.entries_.end()) return 0;
  auto* pending = std::get_if<DatasetRegistry::Pending>(&it->second.state);
  return pending ? pending->published.waiter_count() : 0;
}

std::vector<const plan::Row*> lookup_dataset_by_key(const Dataset& dataset, std::string_view key) {
  std::vector<const plan::Row*> rows;
  if (!dataset.key_index || dataset.key_index->empty()) return rows;
  auto it = dataset.key_index->find(key);
  if (it == dataset.key_index->end()) return rows;
  rows.reserve(it->second.size());
  for (std::size_t position : it->second) {
    // A position outside the rows is skipped: with 3 rows, the positions 0, 2 and 7 give the first
    // and third row.
    if (position < dataset.rows.size()) rows.push_back(&dataset.rows[position]);
  }
  return rows;
}

DatasetPublisherGuard::DatasetPublisherGuard(std::shared_ptr<DatasetRegistry> registry, std::string node_id)
    : registry_(std::move(registry)), node_id_(std::move(node_id)) {}

DatasetPublisherGuard::~DatasetPublisherGuard() {
  // Destructors are noexcept by default, so an exception leaving this one would end the process.
  try {
    finish();
  } catch (...) {
    // Out of memory while unwinding a node task: its readers then wait for the lane's end.
  }
}

void DatasetPublisherGuard::finish() {
  // Taking the pointer out first makes the marking happen once: after an explicit finish, the
  // destructor finds null and does nothing. The same holds for a guard that was moved from, so its
  // destruction does not fail datasets the new guard still watches over.
  std::shared_ptr<DatasetRegistry> registry = std::exchange(registry_, nullptr);
  if (!registry) return;
  // The recorded failure is read here, so set_failure has an effect only when called before
  // finish.
  std::string message = failure_ ? std::move(*failure_) : fmt::format("node '{}' ended without publishing it", node_id_);
  fail_unpublished_datasets(*registry, node_id_, message);
}

}  // namespace velmora::engine
