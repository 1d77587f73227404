/*
 * Builds the name lists that rows share and makes equal lists end on one object where the limits
 * allow. Extending a schema looks in that schema's own cache first, then in the process-wide
 * table, and constructs a new schema only when both miss. Once either is full, new schemas are
 * reference counted instead of lasting.
 */
#include "plan/row_schema.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace velmora::plan {
namespace {

// Starts at 1 because a FieldSlot word of 0 means that no row has been seen.
std::atomic<std::uint64_t> g_next_serial{1};
std::atomic<std::uint64_t> schemas_built{0};

// The names as one key: each name's length, then its bytes.
std::string table_key(const std::vector<std::string>& names) {
  std::size_t size = 0;
  for (const auto& n : names) size += n.size() + sizeof(std::size_t);
  std::string key;
  key.reserve(size);
  // The lengths keep lists apart whose bytes join up alike, such as {"ab", "c"} and {"a", "bc"}.
  for (const auto& n : names) {
    std::size_t length = n.size();
    key.append(reinterpret_cast<const char*>(&length), sizeof length);
    key += n;
  }
  return key;
}

}  // namespace

// The lasting schemas by their names. Never shrinks: the schemas are referred to uncounted.
struct SchemaTable {
  std::shared_mutex mutex;
  std::unordered_map<std::string, const RowSchema*, NameHash, std::equal_to<>> schemas;

  static SchemaTable& global() {
    static SchemaTable* table = new SchemaTable();  // never destroyed: rows may outlive statics
    return *table;
  }

  RowSchemaPtr intern(std::vector<std::string> names) {
    std::string key = table_key(names);
    {
      std::shared_lock lock(mutex);
      auto it = schemas.find(key);
      if (it != schemas.end()) return RowSchemaPtr(it->second);
    }
    // Looked up again under the exclusive lock, as another thread may have added the same names
    // after the shared lock was released.
    std::unique_lock lock(mutex);
    auto it = schemas.find(key);
    if (it != schemas.end()) return RowSchemaPtr(it->second);
    // From here on, equal lists no longer share a schema unless they are already in the table.
    if (schemas.size() >= kMaxLastingSchemas) {
      lock.unlock();
      return RowSchema::make_counted(std::move(names));
    }
    const RowSchema* schema = new RowSchema(std::move(names), true);
    schemas.emplace(std::move(key), schema);
    return RowSchemaPtr(schema);
  }
};

RowSchema::RowSchema(std::vector<std::string> names, bool lasting)
    : names_(std::move(names)), serial_(g_next_serial.fetch_add(1, std::memory_order_relaxed)), lasting_(lasting) {
  schemas_built.fetch_add(1, std::memory_order_relaxed);
  if (names_.size() >= kIndexedFrom) {
    index_.reserve(names_.size());
    // emplace keeps an existing key, so the first occurrence wins.
    for (std::size_t i = 0; i < names_.size(); ++i) index_.emplace(names_[i], i);
  }
}

void RowSchemaPtr::release_counted(const RowSchema* p) noexcept {
  // fetch_sub returns the count before the decrement, so 1 marks the last reference;
  // acquire-release ordering makes other threads' uses finish before the delete.
  if (p->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p;
}

RowSchemaPtr RowSchema::make_counted(std::vector<std::string> names) {
  return RowSchemaPtr(new RowSchema(std::move(names), false));
}

std::optional<std::size_t> RowSchema::find(std::string_view name) const {
  // Must test the same threshold as the constructor: below it the index is empty and every name
  // would seem absent.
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
  return SchemaTable::global().intern(std::move(names));
}

RowSchemaPtr extend_row_schema(const RowSchemaPtr& schema, std::string_view name) {
  {
    std::shared_lock lock(schema->cache_mutex_);
    auto it = schema->extensions_.find(name);
    if (it != schema->extensions_.end()) return it->second;
  }
  // The longer list is put together before the exclusive lock is taken, which keeps copying
  // strings out of the locked section.
  std::vector<std::string> names;
  names.reserve(schema->names_.size() + 1);
  names = schema->names_;
  names.emplace_back(name);

  std::unique_lock lock(schema->cache_mutex_);
  auto it = schema->extensions_.find(name);
  if (it != schema->extensions_.end()) return it->second;
  // Not cached, so two rows adding the same name here get different schemas with different
  // serials.
  if (schema->extensions_.size() >= RowSchema::kMaxCachedExtensions) {
    lock.unlock();
    return RowSchema::make_counted(std::move(names));
  }
  // Built under the lock so that threads racing on one extension agree on one schema; the
  // table lock taken inside is never held while waiting for a schema's cache lock.
  RowSchemaPtr extended = build_row_schema(std::move(names));
  // If the table was full, `extended` is counted, and this entry keeps it alive as long as the
  // schema that caches it.
  schema->extensions_.emplace(std::string(name), extended);
  return extended;
}

std::uint64_t row_schemas_built() { return schemas_built.load(std::memory_order_relaxed); }

const RowSchemaPtr& empty_row_schema() {
  // Allocated once and never freed, so the returned reference stays valid even while statics are
  // destroyed.
  static const RowSchemaPtr* empty = new RowSchemaPtr(build_row_schema({}));
  return *empty;
}

}  // namespace velmora::plan
