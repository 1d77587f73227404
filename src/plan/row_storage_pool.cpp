#include "plan/row_storage_pool.h"

#include <algorithm>
#include <utility>

namespace velmora::plan {

namespace {

// Whether the list is worth keeping, its long or non-text values freed: a kept list holds a
// bounded amount whatever the row carried. Values of the plain kinds hold nothing to free and
// stay as they are: whoever refills the list sets every value.
bool keep_list(std::vector<Value>& values, std::size_t width) {
  if (values.capacity() == 0 || values.capacity() > RowStoragePool::kMaxValues) return false;
  if (values.size() > width) values.resize(width);
  for (Value& v : values) {
    switch (v.kind()) {
      case ValueKind::Null:
      case ValueKind::Bool:
      case ValueKind::Int:
      case ValueKind::Float:
      case ValueKind::Decimal: break;
      case ValueKind::String:
        if (v.as_string().capacity() > RowStoragePool::kMaxKeptText) v = Value();
        break;
      case ValueKind::Date:
      case ValueKind::DateTime:
      case ValueKind::Json: v = Value(); break;
    }
  }
  return true;
}

}  // namespace

void RowStoragePool::give_back(std::vector<Row>& rows) {
  if (size() >= kMaxLists) return;
  const std::size_t width = widest_.load(std::memory_order_relaxed);
  // Trimmed first, outside the lock; a list not worth keeping is freed at once.
  std::size_t kept = 0;
  for (Row& row : rows) {
    if (keep_list(row.values, width)) {
      ++kept;
    } else if (row.values.capacity() != 0) {
      std::vector<Value>().swap(row.values);
    }
  }
  if (kept == 0) return;
  // Then moved straight from the rows: the lists beyond the room stay there and are freed
  // with the rows, after the lock.
  std::lock_guard lock(mutex_);
  std::size_t room = kMaxLists - std::min(kMaxLists, lists_.size());
  for (Row& row : rows) {
    if (room == 0) break;
    if (row.values.capacity() == 0) continue;
    lists_.push_back(std::move(row.values));
    --room;
  }
  size_.store(lists_.size(), std::memory_order_relaxed);
}

std::size_t RowStoragePool::take(std::vector<std::vector<Value>>& out, std::size_t count, std::size_t width) {
  std::size_t widest = widest_.load(std::memory_order_relaxed);
  while (width > widest && !widest_.compare_exchange_weak(widest, width, std::memory_order_relaxed)) {
  }
  if (size() == 0) return 0;
  std::lock_guard lock(mutex_);
  const std::size_t n = std::min(count, lists_.size());
  const auto first = lists_.end() - static_cast<std::ptrdiff_t>(n);
  out.insert(out.end(), std::make_move_iterator(first), std::make_move_iterator(lists_.end()));
  lists_.erase(first, lists_.end());
  size_.store(lists_.size(), std::memory_order_relaxed);
  return n;
}

RowStoragePool& row_storage_pool() {
  static RowStoragePool pool;
  return pool;
}

void RowStorageSource::take_into(std::vector<Value>& out, std::size_t fields) {
  const std::size_t room = fields + row_spare_fields();
  while (lists_.empty() || lists_.back().capacity() < room) {
    if (!lists_.empty()) {
      // Too small for these rows: freed, and the next one tried.
      lists_.pop_back();
      continue;
    }
    if (row_storage_pool().take(lists_, kTakeAtOnce, fields) == 0) {
      out = values_with_room(fields);
      out.resize(fields);
      return;
    }
  }
  out.swap(lists_.back());
  lists_.pop_back();
  out.resize(fields);
}

}  // namespace velmora::plan
