#pragma once
// A lane session's named in-memory datasets: a materialize node publishes the rows it
// collected under a name, and other nodes of the same session read them whole or look rows up
// by key, waiting while the dataset is still pending. Published datasets are read-only and
// shared by every reader.
//
// A declared dataset names the node that publishes it. That node's task holds a
// DatasetPublisherGuard, so a publisher that ends without publishing (failure, time limit,
// crash, abort) marks its still-pending datasets failed and its readers end instead of
// waiting for the rest of the session.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/port_channel.h"
#include "runtime/watch.h"
#include "plan/name_map.h"
#include "plan/plan.h"
#include "plan/row.h"

namespace velmora::engine {

struct Dataset {
  std::string name;
  std::vector<plan::Row> rows;  // in the order the publisher collected them
  std::optional<std::string> key_field;
  // Key text to the positions (indices into rows) of the rows with that key, in row order.
  std::optional<plan::NameMap<std::vector<std::size_t>>> key_index;
};

using DatasetHandle = std::shared_ptr<const Dataset>;

class DatasetRegistry;

// Every declared name pending; a later declaration of a name replaces the earlier one.
std::shared_ptr<DatasetRegistry> build_dataset_registry(const std::vector<plan::DatasetPlan>& datasets);

// Never fail: any name is accepted and whatever it held is replaced. publish_dataset gives back
// the dataset as its readers share it, so the publisher can read it too instead of keeping a copy.
DatasetHandle publish_dataset(DatasetRegistry& registry, std::string_view name, Dataset dataset);
void publish_dataset_failure(DatasetRegistry& registry, std::string_view name, std::string message);

// The dataset, waiting while it is pending; fails for an undeclared name or a failed
// publication. Cancellable.
asio::awaitable<Result<DatasetHandle>> lookup_dataset(std::shared_ptr<DatasetRegistry> registry, std::string name);
// The dataset a node reads in place of its flow: the input, when connected, is read to its
// end and its rows discarded (so its upstream is never held back) and then dropped; then
// lookup_dataset. Cancellable.
asio::awaitable<Result<DatasetHandle>> lookup_dataset_after_input(std::optional<PortReceiver>* input,
                                                                  std::shared_ptr<DatasetRegistry> registry,
                                                                  std::string name);
// How many lookups of the name wait for its publication now.
std::size_t waiting_lookups(const DatasetRegistry& registry, std::string_view name);

// The rows whose key equals the text, in row order, pointing into the dataset (valid while
// the caller holds it). Empty without a key index or for an unknown key.
std::vector<const plan::Row*> lookup_dataset_by_key(const Dataset& dataset, std::string_view key);

// Marks every dataset that the node was declared to publish and that is still pending as
// failed with the message. Returns how many were marked.
std::size_t fail_unpublished_datasets(DatasetRegistry& registry, std::string_view node_id, std::string_view message);

// Name to entry behind one lock, held only for a look-up or an update: never while a reader
// waits, and never while a line is written or readers are woken.
class DatasetRegistry {
 private:
  struct Pending {
    runtime::Watch<bool> published{false};  // changes once, when the entry stops being pending
  };
  struct Ready {
    DatasetHandle dataset;
  };
  struct Failed {
    std::string message;
  };
  using State = std::variant<Pending, Ready, Failed>;
  struct Entry {
    State state;
    std::string publisher;  // the declared publishing node; empty for an undeclared name
  };

  // Stores the state (adding an undeclared name), writes the line, then wakes the readers of
  // the entry it replaced. With only_if_pending, an entry that is no longer pending is left
  // as it is and false returned.
  bool publish(std::string_view name, State state, std::string_view line, bool only_if_pending);

  mutable std::mutex mutex_;
  plan::NameMap<Entry> entries_;

  friend std::shared_ptr<DatasetRegistry> build_dataset_registry(const std::vector<plan::DatasetPlan>&);
  friend DatasetHandle publish_dataset(DatasetRegistry&, std::string_view, Dataset);
  friend void publish_dataset_failure(DatasetRegistry&, std::string_view, std::string);
  friend asio::awaitable<Result<DatasetHandle>> lookup_dataset(std::shared_ptr<DatasetRegistry>, std::string);
  friend std::size_t waiting_lookups(const DatasetRegistry&, std::string_view);
  friend std::size_t fail_unpublished_datasets(DatasetRegistry&, std::string_view, std::string_view);
};

// Held by a node's task for its whole run (every attempt). At finish(), or when it is destroyed
// (a crash or an abort unwinding the task), datasets the node should have published and did
// not are marked failed: with the node's failure text when one was recorded, else with
// "node '{id}' ended without publishing it". A null registry makes it do nothing.
class DatasetPublisherGuard {
 public:
  DatasetPublisherGuard(std::shared_ptr<DatasetRegistry> registry, std::string node_id);
  ~DatasetPublisherGuard();
  DatasetPublisherGuard(DatasetPublisherGuard&& other) noexcept = default;
  DatasetPublisherGuard(const DatasetPublisherGuard&) = delete;
  DatasetPublisherGuard& operator=(const DatasetPublisherGuard&) = delete;
  DatasetPublisherGuard& operator=(DatasetPublisherGuard&&) = delete;

  // The node's final failure text.
  void set_failure(std::string message) { failure_ = std::move(message); }
  // Marks now (the node's result is known) rather than when the task's frame goes; once.
  void finish();

 private:
  std::shared_ptr<DatasetRegistry> registry_;
  std::string node_id_;
  std::optional<std::string> failure_;
};

}  // namespace velmora::engine
