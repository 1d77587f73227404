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
  // Walked for every value of every spent row: the plain kinds and short texts, nearly all
  // of them, pass with a test or two.
  for (Value& v : values) {
    const ValueKind kind = v.kind();
    if (kind <= ValueKind::Decimal) continue;
    if (kind == ValueKind::String) {
      const std::string& text = *std::get_if<std::string>(&v.variant());
      if (text.capacity() <= RowStoragePool::kMaxKeptText) continue;
    }
    v = Value();
  }
  return true;
}

}  // namespace

void RowStoragePool::note_width(std::size_t width) {
  std::size_t widest = widest_.load(std::memory_order_relaxed);
  while (width > widest && !widest_.compare_exchange_weak(widest, width, std::memory_order_relaxed)) {
  }
}

void RowStoragePool::keep_spare_locked(std::vector<Row>&& rows) {
  if (rows.capacity() != 0 && rows.capacity() <= kMaxLists && spare_.size() < kMaxSpareBatches) {
    spare_.push_back(std::move(rows));
  }
}

void RowStoragePool::give_back(std::vector<Row>& rows) {
  if (rows.empty()) return;
  if (size() >= kMaxLists) {
    rows.clear();
    return;
  }
  const std::size_t width = widest_.load(std::memory_order_relaxed);
  const std::size_t capacity = rows.capacity();
  // Trimmed first, outside the lock; a list not worth keeping is freed at once. The rows keep
  // no schema: a list is all a producer takes from them.
  std::size_t kept = 0;
  for (Row& row : rows) {
    row.schema = RowSchemaPtr();
    if (keep_list(row.values, width)) {
      ++kept;
    } else if (row.values.capacity() != 0) {
      std::vector<Value>().swap(row.values);
    }
  }
  if (kept == 0) {
    rows.clear();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    const std::size_t room = kMaxLists - std::min(kMaxLists, size());
    // A list of rows far larger than a batch is not kept whole: the pool would hold its room.
    if (kept <= room && kept * 2 >= rows.size() && capacity <= kMaxLists) {
      // The usual case: the batch goes over as it stands, and the caller gets an emptied list.
      batches_.push_back(Batch{std::move(rows), kept});
      size_.store(size() + kept, std::memory_order_relaxed);
      rows = std::vector<Row>();
      if (!spare_.empty()) {
        rows = std::move(spare_.back());
        spare_.pop_back();
      }
    } else if (room != 0) {
      // More rows than room, or mostly rows without a list: only the lists that fit, moved
      // into a batch of their own; the rest are freed with the rows, after the lock.
      Batch batch;
      batch.rows.reserve(std::min(kept, room));
      for (Row& row : rows) {
        if (batch.rows.size() == room) break;
        if (row.values.capacity() != 0) batch.rows.emplace_back(RowSchemaPtr(), std::move(row.values));
      }
      batch.lists = batch.rows.size();
      size_.store(size() + batch.lists, std::memory_order_relaxed);
      batches_.push_back(std::move(batch));
    }
  }
  rows.clear();
  if (rows.capacity() < capacity) rows.reserve(capacity);
}

std::size_t RowStoragePool::take(std::vector<std::vector<Value>>& out, std::size_t count, std::size_t width) {
  note_width(width);
  if (size() == 0) return 0;
  std::vector<std::vector<Row>> spent;
  std::size_t n = 0;
  {
    std::lock_guard lock(mutex_);
    while (n < count && !batches_.empty()) {
      Batch& batch = batches_.back();
      for (Row& row : batch.rows) {
        if (n == count) break;
        if (row.values.capacity() == 0) continue;
        out.push_back(std::move(row.values));
        --batch.lists;
        ++n;
      }
      if (batch.lists != 0) break;
      spent.push_back(std::move(batch.rows));
      batches_.pop_back();
    }
    size_.store(size() - n, std::memory_order_relaxed);
  }
  return n;
}

bool RowStoragePool::take_batch(std::vector<Row>& batch, std::size_t width) {
  note_width(width);
  // The rows of a used-up batch have given their lists; emptied outside the lock.
  batch.clear();
  if (size() == 0) return false;
  std::lock_guard lock(mutex_);
  if (batches_.empty()) return false;
  Batch& next = batches_.back();
  size_.store(size() - next.lists, std::memory_order_relaxed);
  keep_spare_locked(std::move(batch));
  batch = std::move(next.rows);
  batches_.pop_back();
  return true;
}

void assign_longer_text(Value& value, std::string_view text) {
  if (auto* s = std::get_if<std::string>(&value.variant())) {
    // Plain copies into the storage: the text is never part of it, which assign would check.
    s->clear();
    s->append(text.data(), text.size());
  } else {
    value.variant().emplace<std::string>(text.data(), text.size());
  }
}

RowStoragePool& row_storage_pool() {
  static RowStoragePool pool;
  return pool;
}

void RowStorageSource::take_into_slowly(std::vector<Value>& out, std::size_t fields) {
  spare_ = row_spare_fields();
  const std::size_t room = fields + spare_;
  for (;;) {
    while (next_ < batch_.size()) {
      std::vector<Value>& list = batch_[next_++].values;
      // A list too small for these rows is left there, freed with the batch.
      if (list.capacity() >= room) {
        out.swap(list);
        out.resize(fields);
        return;
      }
    }
    next_ = 0;
    if (!row_storage_pool().take_batch(batch_, fields)) {
      out = values_with_room(fields);
      out.resize(fields);
      return;
    }
  }
}

}  // namespace velmora::plan
