#pragma once
// The immutable field names of rows. Rows built by adding the same fields in the same order
// end on the very same schema object, thanks to a small cache of extensions in each schema
// and a process-wide table of the schemas built from a list of names; per-node caches
// downstream key their work on that identity.
//
// Schemas of that table live as long as the process, so a row refers to one without any
// reference count: millions of rows copied and dropped on several threads never touch a
// shared counter. Only schemas made past the table's limit (or past an extension cache's)
// are counted and freed with their last row, which keeps memory bounded when every row
// brings other names.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "plan/name_map.h"

namespace velmora::plan {

class RowSchema;

// A schema reference: a plain pointer to a lasting schema, a counted one otherwise.
class RowSchemaPtr {
 public:
  RowSchemaPtr() noexcept = default;
  RowSchemaPtr(std::nullptr_t) noexcept {}  // NOLINT: like a null smart pointer
  RowSchemaPtr(const RowSchemaPtr& o) noexcept : p_(o.p_) { retain(); }
  RowSchemaPtr(RowSchemaPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  inline RowSchemaPtr& operator=(const RowSchemaPtr& o) noexcept;
  RowSchemaPtr& operator=(RowSchemaPtr&& o) noexcept {
    if (this != &o) std::swap(p_, o.p_);
    return *this;
  }
  ~RowSchemaPtr() { release(); }

  const RowSchema* get() const noexcept { return p_; }
  const RowSchema& operator*() const noexcept { return *p_; }
  const RowSchema* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  friend bool operator==(const RowSchemaPtr& a, const RowSchemaPtr& b) noexcept { return a.p_ == b.p_; }
  friend bool operator==(const RowSchemaPtr& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

 private:
  friend class RowSchema;
  friend struct SchemaTable;
  explicit RowSchemaPtr(const RowSchema* p) noexcept : p_(p) { retain(); }
  inline void retain() const noexcept;
  inline void release() noexcept;
  // The last reference to a counted schema frees it; kept out of line so that dropping a row
  // of a lasting schema stays a test and a branch wherever it is inlined.
  static void release_counted(const RowSchema* p) noexcept;

  const RowSchema* p_ = nullptr;
};

class RowSchema {
 public:
  // Schemas with this many names or more get a hash index; fewer are scanned.
  static constexpr std::size_t kIndexedFrom = 12;
  static constexpr std::size_t kMaxCachedExtensions = 256;

  RowSchema(const RowSchema&) = delete;
  RowSchema& operator=(const RowSchema&) = delete;

  const std::vector<std::string>& names() const { return names_; }
  std::size_t size() const { return names_.size(); }
  // Position of the first occurrence of the name.
  std::optional<std::size_t> find(std::string_view name) const;
  std::size_t cached_extensions() const;
  // A number no other schema of the process has had, so caches may key on it even where a
  // freed schema's address comes back.
  std::uint64_t serial() const { return serial_; }
  // Lives as long as the process (rows refer to it without counting).
  bool lasting() const { return lasting_; }

 private:
  friend class RowSchemaPtr;
  friend RowSchemaPtr build_row_schema(std::vector<std::string> names);
  friend RowSchemaPtr extend_row_schema(const RowSchemaPtr& schema, std::string_view name);
  friend struct SchemaTable;

  RowSchema(std::vector<std::string> names, bool lasting);
  static RowSchemaPtr make_counted(std::vector<std::string> names);

  std::vector<std::string> names_;
  NameMap<std::size_t> index_;  // empty below kIndexedFrom names
  const std::uint64_t serial_;
  const bool lasting_;
  mutable std::atomic<std::size_t> refs_{0};  // counted schemas only
  mutable std::shared_mutex cache_mutex_;
  mutable NameMap<RowSchemaPtr> extensions_;
};

inline void RowSchemaPtr::retain() const noexcept {
  if (p_ && !p_->lasting_) p_->refs_.fetch_add(1, std::memory_order_relaxed);
}

inline void RowSchemaPtr::release() noexcept {
  const RowSchema* p = std::exchange(p_, nullptr);
  if (p && !p->lasting_) release_counted(p);
}

// Taken for every row a reader or a stage makes: no copy made and dropped, whose release the
// compiler may leave as a call.
inline RowSchemaPtr& RowSchemaPtr::operator=(const RowSchemaPtr& o) noexcept {
  if (p_ != o.p_) {
    o.retain();
    const RowSchema* old = std::exchange(p_, o.p_);
    if (old && !old->lasting_) release_counted(old);
  }
  return *this;
}

// The schema of these names: the one already built from the same names when there is one.
RowSchemaPtr build_row_schema(std::vector<std::string> names);
// The schema's names plus `name` at the end: the cached extension when there is one (a new
// one is cached while the cache holds fewer than 256; past that every call builds a new,
// counted schema). No check that the name is new.
RowSchemaPtr extend_row_schema(const RowSchemaPtr& schema, std::string_view name);
inline std::optional<std::size_t> find_field_index(const RowSchema& schema, std::string_view name) {
  return schema.find(name);
}
// Schemas built so far in the process: readers build one per record shape, never one per
// field, and checks of that count on this.
std::uint64_t row_schemas_built();
// The process-wide schema with no names that every empty row starts from.
const RowSchemaPtr& empty_row_schema();

// How many distinct name lists the process keeps as lasting schemas; lists beyond it get
// counted schemas of their own.
inline constexpr std::size_t kMaxLastingSchemas = std::size_t{1} << 16;

}  // namespace velmora::plan
