#pragma once
// The value lists of rows that have been used up, kept for a producer to fill again. A reader
// that makes millions of rows on one thread while a node on another thread drops them would
// otherwise pay for every row twice: an allocation on its side and a free of the other
// thread's memory that its allocator has to gather back. A list comes back with its values
// still in it, so a text field refilled with a text of about the same length keeps its
// storage too.
//
// Lists come back and go out a batch at a time: the spent rows of a batch stay together, each
// with its list, and a producer takes the whole batch and refills its lists in turn. Neither
// side moves lists one by one into or out of the pool. A producer that has used up a batch
// gives its emptied row list back too, and whoever gives spent rows next keeps it as the list
// for its next batch.
//
// The pool is bounded in lists and in what each keeps (short texts only): whatever the rows
// carried it holds at most kMaxLists * kMaxValues short values (about 14 MB; a list of rows
// like the usual CSV record takes well under 1 KB). When it is full, spent rows are freed.
#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "base/short_copy.h"
#include "plan/row.h"

namespace velmora::plan {

class RowStoragePool {
 public:
  static constexpr std::size_t kMaxLists = 2048;
  // A list longer than this, or a text longer than kMaxKeptText, is not kept.
  static constexpr std::size_t kMaxValues = 64;
  static constexpr std::size_t kMaxKeptText = 64;
  // Emptied row lists kept for the next batches of spent rows.
  static constexpr std::size_t kMaxSpareBatches = 16;

  // Takes the value lists of the rows: `rows` is left empty, with room for as many rows (an
  // emptied list of an earlier batch when there is one), or cleared when nothing was kept. A
  // moved-from row has no list to give. Values that hold memory, other than short texts, are
  // freed here (plain values hold none and are left for the producer to overwrite), and so
  // are the values past the widest row a producer has asked for (the fields a node downstream
  // added): freed on the thread that gives them back, mostly the one that made them, as a
  // producer on another thread would pay more to free them.
  void give_back(std::vector<Row>& rows);
  // Moves up to `count` lists into `out` for rows of `width` values; the number moved.
  std::size_t take(std::vector<std::vector<Value>>& out, std::size_t count, std::size_t width);
  // A batch of spent rows for rows of `width` values, put into `batch` (emptied first, and
  // then kept as a list for later batches); false when the pool has none.
  bool take_batch(std::vector<Row>& batch, std::size_t width);

  // The lists held.
  std::size_t size() const { return size_.load(std::memory_order_relaxed); }

 private:
  struct Batch {
    std::vector<Row> rows;
    std::size_t lists = 0;  // rows that hold a list (the others were taken, or had none)
  };
  void note_width(std::size_t width);
  // Locked: an emptied row list for the next caller of give_back.
  void keep_spare_locked(std::vector<Row>&& rows);

  std::mutex mutex_;
  std::vector<Batch> batches_;
  std::vector<std::vector<Row>> spare_;
  std::atomic<std::size_t> size_{0};
  std::atomic<std::size_t> widest_{0};  // the widest rows asked for so far
};

// The process's pool.
RowStoragePool& row_storage_pool();

// Sets a value of a list taken from the pool to the text, reusing the storage of a text
// already there. Inline for the usual case, a text no longer than the one held (a column's
// values mostly keep their width): written over it and cut, a short one without a call.
void assign_longer_text(Value& value, std::string_view text);
inline void assign_text(Value& value, std::string_view text) {
  if (auto* s = std::get_if<std::string>(&value.variant()); s != nullptr && text.size() <= s->size()) {
    velmora::text::copy_bytes(s->data(), text.data(), text.size());
    s->erase(text.size());
    return;
  }
  assign_longer_text(value, text);
}

// Producers that refill spent lists: a batch of spent rows at a time from the pool, so the
// pool's lock is taken once per many rows. Not shared between threads.
class RowStorageSource {
 public:
  RowStorageSource() = default;
  RowStorageSource(RowStorageSource&& o) noexcept
      : batch_(std::move(o.batch_)), next_(std::exchange(o.next_, 0)), spare_(o.spare_) {}
  RowStorageSource& operator=(RowStorageSource&& o) noexcept {
    batch_.swap(o.batch_);
    std::swap(next_, o.next_);
    std::swap(spare_, o.spare_);
    return *this;
  }

  // A list of exactly `fields` values, with room for the spare fields that merges add as
  // values_with_room gives. The values are left over from an earlier row: the caller sets
  // every one of them.
  std::vector<Value> take(std::size_t fields) {
    std::vector<Value> values;
    take_into(values, fields);
    return values;
  }
  // The same list put into `out`, which holds none (a row made without values): a list made
  // and moved into a row would be one more list to drop. Inline for the usual case, the next
  // spent list already of the width asked for, which a reader meets on almost every row.
  void take_into(std::vector<Value>& out, std::size_t fields) {
    if (next_ < batch_.size()) {
      std::vector<Value>& list = batch_[next_].values;
      if (list.size() == fields && list.capacity() >= fields + spare_) {
        ++next_;
        out.swap(list);
        return;
      }
    }
    take_into_slowly(out, fields);
  }

 private:
  void take_into_slowly(std::vector<Value>& out, std::size_t fields);

  std::vector<Row> batch_;  // spent rows; those before next_ have given their lists
  std::size_t next_ = 0;
  // The spare fields as of the batch taken last: a list passed over for less room is never
  // wrong, only moved when a merge fills it.
  std::size_t spare_ = 0;
};

}  // namespace velmora::plan
