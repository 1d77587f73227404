#include "plan/row_schema.h"

#include <atomic>
#include <mutex>

namespace velmora::plan {

namespace {
std::atomic<std::uint64_t> schemas_built{0};
}

RowSchema::RowSchema(std::vector<std::string> names) : names_(std::move(names)) {
  schemas_built.fetch_add(1, std::memory_order_relaxed);
  if (names_.size() >= kIndexedFrom) {
    index_.reserve(names_.size());
    // emplace keeps an existing key, so the first occurrence wins.
    for (std::size_t i = 0; i < names_.size(); ++i) index_.emplace(names_[i], i);
  }
}

std::optional<std::size_t> RowSchema::find(std::string_view name) const {
  if (names_.size() >= kIndexedFrom) {
    auto it = index_.find(name);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == name) return i;
  return std::nullopt;
}

std::size_t RowSchema::cached_extensions() const {
  std::shared_lock lock(cache_mutex_);
  return extensions_.size();
}

RowSchemaPtr build_row_schema(std::vector<std::string> names) {
  return std::make_shared<const RowSchema>(std::move(names));
}

RowSchemaPtr extend_row_schema(const RowSchemaPtr& schema, std::string_view name) {
  {
    std::shared_lock lock(schema->cache_mutex_);
    auto it = schema->extensions_.find(name);
    if (it != schema->extensions_.end()) return it->second;
  }
  // Built outside the lock; a thread that loses the race adopts the winner's schema.
  std::vector<std::string> names;
  names.reserve(schema->names_.size() + 1);
  names = schema->names_;
  names.emplace_back(name);
  RowSchemaPtr extended = build_row_schema(std::move(names));

  std::unique_lock lock(schema->cache_mutex_);
  if (schema->extensions_.size() >= RowSchema::kMaxCachedExtensions) return extended;
  auto [it, inserted] = schema->extensions_.try_emplace(std::string(name), extended);
  return it->second;
}

std::uint64_t row_schemas_built() { return schemas_built.load(std::memory_order_relaxed); }

const RowSchemaPtr& empty_row_schema() {
  static const RowSchemaPtr empty = build_row_schema({});
  return empty;
}

}  // namespace velmora::plan
