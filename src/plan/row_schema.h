#pragma once
// The shared, immutable field names of rows. Rows built by adding the same fields in the
// same order end on the very same schema object, thanks to a small cache of extensions in
// each schema; per-node caches downstream key their work on that identity.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "plan/name_map.h"

namespace velmora::plan {

class RowSchema;
using RowSchemaPtr = std::shared_ptr<const RowSchema>;

class RowSchema {
 public:
  // Schemas with this many names or more get a hash index; fewer are scanned.
  static constexpr std::size_t kIndexedFrom = 12;
  static constexpr std::size_t kMaxCachedExtensions = 256;

  explicit RowSchema(std::vector<std::string> names);
  RowSchema(const RowSchema&) = delete;
  RowSchema& operator=(const RowSchema&) = delete;

  const std::vector<std::string>& names() const { return names_; }
  std::size_t size() const { return names_.size(); }
  // Position of the first occurrence of the name.
  std::optional<std::size_t> find(std::string_view name) const;
  std::size_t cached_extensions() const;

 private:
  friend RowSchemaPtr extend_row_schema(const RowSchemaPtr& schema, std::string_view name);

  std::vector<std::string> names_;
  NameMap<std::size_t> index_;  // empty below kIndexedFrom names
  mutable std::shared_mutex cache_mutex_;
  mutable NameMap<RowSchemaPtr> extensions_;
};

RowSchemaPtr build_row_schema(std::vector<std::string> names);
// The schema's names plus `name` at the end: the cached extension when there is one (a new
// one is cached while the cache holds fewer than 256). No check that the name is new.
RowSchemaPtr extend_row_schema(const RowSchemaPtr& schema, std::string_view name);
inline std::optional<std::size_t> find_field_index(const RowSchema& schema, std::string_view name) {
  return schema.find(name);
}
// Schemas built so far in the process: readers build one per record shape, never one per
// field, and checks of that count on this.
std::uint64_t row_schemas_built();
// The process-wide schema with no names that every empty row starts from.
const RowSchemaPtr& empty_row_schema();

}  // namespace velmora::plan
