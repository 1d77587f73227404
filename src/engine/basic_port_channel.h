#pragma once
// The bounded queue behind an input port: any number of counted senders, exactly one receiver,
// first-in first-out. Sends reserve slots; reservations are granted strictly in the order they
// were asked for, and a reservation of n slots is granted only when all n are free, so a large
// chunk at the head makes later small sends wait behind it. Granting a reservation and queueing
// its rows happen in one step, so rows of one chunk are never interleaved with others.
//
// The last sender gone: the receiver gets what is queued, then end of input. The receiver gone:
// every send fails with PortClosed (a single send hands its row back), waiting reservations are
// woken with it, and queued rows are discarded.
//
// A waiting receiver is woken by a queued chunk, not by the rows a producer on a blocking thread
// keeps adding: those wake it once half the channel is full (at most two of its chunks), when
// the producer has to wait for room, or when a sender pauses or ends. Such a producer waiting for
// room is woken when the queue is down to a quarter of the channel. A reader and its consumer so
// trade threads once per few chunks rather than once per chunk.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/pending_op.h"
#include "runtime/serial_executor.h"

namespace velmora::engine {

// A send that found the receiver gone; a single send hands its row back here.
template <class T>
struct PortClosed {
  T row;
};

enum class SendStatus { sent, port_closed };

// What a channel without a receiver does with the rows it drops, before the sender's list
// frees them: nothing by default. A row type may specialise it to reuse their storage.
template <class T>
struct DroppedRows {
  static void drop(std::vector<T>&, std::size_t /*first*/, std::size_t /*n*/) {}
};

namespace detail {

// A ring of slots that grows to the most items ever held at once and then stays, so items pass
// through it without an allocation, unlike a deque that takes and frees a block every few items
// on the two sides' threads. Items leave it by being moved out of front() before pop_front();
// the moved-from slot is reused as it is.
template <class T>
class RingQueue {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& front() { return slots_[head_]; }
  T& back() { return slots_[(head_ + size_ - 1) & (slots_.size() - 1)]; }
  void pop_front() {
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
  }
  void push_back(T&& v) {
    if (size_ == slots_.size()) grow(size_ + 1);
    slots_[(head_ + size_) & (slots_.size() - 1)] = std::move(v);
    ++size_;
  }
  void swap(RingQueue& o) noexcept {
    slots_.swap(o.slots_);
    std::swap(head_, o.head_);
    std::swap(size_, o.size_);
  }

 private:
  void grow(std::size_t needed) {
    std::size_t n = slots_.empty() ? 16 : slots_.size();
    while (n < needed) n *= 2;
    std::vector<T> next(n);
    for (std::size_t i = 0; i < size_; ++i) next[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    slots_.swap(next);
    head_ = 0;
  }

  std::vector<T> slots_;  // a power of two of them
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// The queue of a channel: its rows in segments, each a list. A list sent whole goes in as a
// segment by a swap, and a receiver that has taken nothing yet gets a whole segment by a swap
// back: a batch crosses the channel without its rows being moved one by one, twice, and the
// moved-from rows dropped. Smaller sends are moved onto the last segment. Emptied lists are kept
// (a few) for the next segments, so that a sender whose list went in whole gets one with room
// back, and neither side allocates a list per batch.
template <class T>
class SegmentQueue {
 public:
  // Lists of fewer rows are moved in row by row: a segment per row sent alone would be a list
  // per row.
  static constexpr std::size_t kWholeList = 16;
  static constexpr std::size_t kSpareLists = 2;
  static constexpr std::size_t kSpareRows = 1024;  // the room of a list kept at most

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& front() {
    Segment& s = segments_.front();
    return s.rows[s.head];
  }
  void pop_front() {
    Segment& s = segments_.front();
    --size_;
    if (++s.head == s.rows.size()) drop_front();
  }
  void push_back(T&& v) {
    segment_for(1).rows.push_back(std::move(v));
    ++size_;
  }
  // Moves the first n rows (at most size()) to the end of `out`, in order.
  void take_front(std::vector<T>& out, std::size_t n) {
    while (n > 0) {
      Segment& s = segments_.front();
      const std::size_t left = s.rows.size() - s.head;
      if (s.head == 0 && left <= n && out.empty()) {
        out.swap(s.rows);  // the segment keeps the receiver's emptied list, for a later one
        size_ -= left;
        n -= left;
        drop_front();
        continue;
      }
      const std::size_t k = std::min(left, n);
      const auto first = s.rows.begin() + static_cast<std::ptrdiff_t>(s.head);
      out.insert(out.end(), std::make_move_iterator(first), std::make_move_iterator(first + static_cast<std::ptrdiff_t>(k)));
      s.head += k;
      size_ -= k;
      n -= k;
      if (s.head == s.rows.size()) drop_front();
    }
  }
  // Appends [first, first + n) of the list, moved; the whole list, when that is all of it, by
  // a swap that leaves `from` an empty list, with room when one was kept.
  void append(std::vector<T>& from, std::size_t first, std::size_t n) {
    if (n == 0) return;
    if (first == 0 && n == from.size() && n >= kWholeList) {
      new_segment().rows.swap(from);
      size_ += n;
      return;
    }
    const auto begin = from.begin() + static_cast<std::ptrdiff_t>(first);
    std::vector<T>& rows = segment_for(n).rows;
    rows.insert(rows.end(), std::make_move_iterator(begin), std::make_move_iterator(begin + static_cast<std::ptrdiff_t>(n)));
    size_ += n;
  }
  void swap(SegmentQueue& o) noexcept {
    segments_.swap(o.segments_);
    spare_.swap(o.spare_);
    std::swap(size_, o.size_);
  }

 private:
  struct Segment {
    std::vector<T> rows;
    std::size_t head = 0;  // rows before it were taken
  };

  Segment& new_segment() {
    segments_.push_back(Segment{});
    Segment& s = segments_.back();
    if (!spare_.empty()) {
      s.rows = std::move(spare_.back());
      spare_.pop_back();
    }
    return s;
  }
  // The last segment when it takes n more rows without growing, or is still small; a new one
  // otherwise, so that a list that came in whole is not moved to a larger one.
  Segment& segment_for(std::size_t n) {
    if (!segments_.empty()) {
      Segment& last = segments_.back();
      if (last.rows.capacity() - last.rows.size() >= n || last.rows.size() < kWholeList) return last;
    }
    return new_segment();
  }
  // The front segment is used up: its list, emptied, is kept when there is room for it.
  void drop_front() {
    Segment& s = segments_.front();
    s.rows.clear();
    s.head = 0;
    if (s.rows.capacity() != 0 && s.rows.capacity() <= kSpareRows && spare_.size() < kSpareLists) {
      spare_.push_back(std::move(s.rows));
    }
    std::vector<T>().swap(s.rows);
    segments_.pop_front();
  }

  RingQueue<Segment> segments_;
  std::vector<std::vector<T>> spare_;
  std::size_t size_ = 0;
};

template <class T>
class PortChannelState : public runtime::detail::ReadyWaitList<PortChannelState<T>> {
 public:
  using runtime::detail::ReadyWaitList<PortChannelState<T>>::cancel_waiter;
  // Completes with: delivered, and the rows handed back when not delivered.
  class SendWaiter : public runtime::detail::Waiter<std::error_code, bool, std::vector<T>> {
   public:
    explicit SendWaiter(std::vector<T> r) : rows(std::move(r)) {}
    std::vector<T> rows;
    // Granted only once the queue is down to this many rows (and the rows fit).
    std::size_t grant_at_most = static_cast<std::size_t>(-1);
  };
  using ReadWaiter = runtime::detail::Waiter<std::error_code>;
  // A stage woken by rows sent (or by room made) runs next on the thread that woke it.
  static constexpr bool kContinuesWaker = true;

  explicit PortChannelState(std::size_t capacity, bool discards = false)
      : capacity_(capacity == 0 ? 1 : capacity), discards_(discards) {}

  std::size_t capacity() const { return capacity_; }
  bool discards() const { return discards_; }

  std::size_t queued() const {
    std::lock_guard lock(this->mutex_);
    return queue_.size();
  }

  std::size_t waiting_sends() const {
    std::lock_guard lock(this->mutex_);
    return send_waiters_.size();
  }

  void add_sender() {
    std::lock_guard lock(this->mutex_);
    ++senders_;
  }

  // A sender that ends (or the last one) lets the receiver see what is queued.
  void remove_sender() {
    std::vector<std::shared_ptr<ReadWaiter>> woken;
    {
      std::lock_guard lock(this->mutex_);
      if (--senders_ == 0 || !queue_.empty()) woken = this->take_ready_waiters_locked();
    }
    this->wake_ready(woken);
  }

  // A sender pausing: a waiting receiver gets the rows queued so far.
  void wake_receiver() {
    std::vector<std::shared_ptr<ReadWaiter>> woken;
    {
      std::lock_guard lock(this->mutex_);
      if (!queue_.empty()) woken = this->take_ready_waiters_locked();
    }
    this->wake_ready(woken);
  }

  void close_receiver() {
    SegmentQueue<T> discarded;
    std::vector<std::shared_ptr<SendWaiter>> refused;
    {
      std::lock_guard lock(this->mutex_);
      receiver_alive_.store(false, std::memory_order_release);
      discarded.swap(queue_);
      refused = send_waiters_.take_all();
    }
    for (auto& w : refused) w->complete({}, false, std::move(w->rows));
  }

  // Read without the lock: a body asks it for every row it sends.
  bool receiver_alive() const { return receiver_alive_.load(std::memory_order_acquire); }

  enum class TrySend { sent, closed, full };

  // Queues the rows at once when nobody waits ahead and all of them fit. The rows are moved
  // from only when the result is `sent`. A waiting receiver is woken once `wake_at` rows are
  // queued.
  TrySend try_send(std::vector<T>& rows, std::size_t first, std::size_t n, std::size_t wake_at = 1) {
    if (discards_) {
      DroppedRows<T>::drop(rows, first, n);
      return TrySend::sent;
    }
    return try_queue(n, wake_at, [&] { queue_.append(rows, first, n); });
  }

  TrySend try_send_one(T& row) {
    return try_queue(1, 1, [&] { queue_.push_back(std::move(row)); });
  }

  // Queues a reservation behind the others (or grants it at once).
  void enqueue_send(const std::shared_ptr<SendWaiter>& w) {
    Grants g;
    bool closed = false;
    {
      std::lock_guard lock(this->mutex_);
      if (!receiver_alive_.load(std::memory_order_relaxed)) {
        closed = true;
      } else {
        send_waiters_.push_back(w);
        grant_locked(g);
        // Not granted at once: the sender pauses here, so the receiver takes what is queued.
        if (w->linked && g.readers.empty() && !queue_.empty()) g.readers = this->take_ready_waiters_locked();
      }
    }
    if (closed) {
      w->complete({}, false, std::move(w->rows));
      return;
    }
    g.deliver();
  }

  // Asynchronous send wait (the handler comes from async_initiate).
  template <class Handler>
  void start_send(Handler&& handler, std::vector<T> rows) {
    auto w = make_waiter<SendWaiter>(std::move(handler), this->shared_from_this(), std::move(rows));
    w->continues_waker = true;
    enqueue_send(w);
  }

  // A read wait completes when a row is queued or the input has ended.
  bool ready_locked() const { return !queue_.empty() || senders_ == 0; }

  // A cancelled reservation gives its place back; the ones behind it may now fit.
  void cancel_waiter(const std::shared_ptr<SendWaiter>& w) {
    Grants g;
    {
      std::lock_guard lock(this->mutex_);
      if (!send_waiters_.remove(w)) return;
      grant_locked(g);
    }
    w->complete(runtime::detail::aborted(), false, {});
    g.deliver();
  }

  // Moves up to `limit` rows into `out`; `ended` is set when nothing is queued and every
  // sender is gone.
  std::size_t take(std::vector<T>& out, std::size_t limit, bool& ended) {
    Grants g;
    std::size_t n = 0;
    {
      std::lock_guard lock(this->mutex_);
      n = std::min(limit, queue_.size());
      queue_.take_front(out, n);
      ended = n == 0 && senders_ == 0;
      if (n > 0) grant_locked(g);
    }
    g.deliver();
    return n;
  }

  std::optional<T> take_one(bool& ended) {
    Grants g;
    std::optional<T> row;
    {
      std::lock_guard lock(this->mutex_);
      if (queue_.empty()) {
        ended = senders_ == 0;
        return std::nullopt;
      }
      row.emplace(std::move(queue_.front()));
      queue_.pop_front();
      ended = false;
      grant_locked(g);
    }
    g.deliver();
    return row;
  }

 private:
  template <class Push>
  TrySend try_queue(std::size_t n, std::size_t wake_at, Push push) {
    // A channel without a receiver of its own takes every row; the sender drops them.
    if (discards_) return TrySend::sent;
    std::vector<std::shared_ptr<ReadWaiter>> woken;
    {
      std::lock_guard lock(this->mutex_);
      if (!receiver_alive_.load(std::memory_order_relaxed)) return TrySend::closed;
      if (!send_waiters_.empty() || queue_.size() + n > capacity_) return TrySend::full;
      push();
      if (queue_.size() >= wake_at) woken = this->take_ready_waiters_locked();
    }
    this->wake_ready(woken);
    return TrySend::sent;
  }

  // Reservations granted under the lock, completed after it is released.
  struct Grants {
    std::vector<std::shared_ptr<SendWaiter>> senders;
    std::vector<std::shared_ptr<ReadWaiter>> readers;
    void deliver() {
      // A granted send gets its emptied list back, so its storage serves the next batch.
      for (auto& w : senders) w->complete({}, true, std::move(w->rows));
      PortChannelState::wake_ready(readers);
    }
  };

  void grant_locked(Grants& g) {
    while (!send_waiters_.empty()) {
      SendWaiter& head = send_waiters_.front();
      if (queue_.size() + head.rows.size() > capacity_ || queue_.size() > head.grant_at_most) break;
      auto w = send_waiters_.pop_front();
      queue_.append(w->rows, 0, w->rows.size());
      w->rows.clear();
      g.senders.push_back(std::move(w));
    }
    if (!g.senders.empty()) g.readers = this->take_ready_waiters_locked();
  }

  const std::size_t capacity_;
  const bool discards_;
  SegmentQueue<T> queue_;
  std::size_t senders_ = 0;
  runtime::detail::WaitList<SendWaiter> send_waiters_;
  // Read by a sender for every row it pushes and written once: on a line of its own, away from
  // the queue's words that the receiver writes for every chunk it takes.
  alignas(64) std::atomic<bool> receiver_alive_{true};  // written under the lock
  char receiver_alive_line_end_[64 - sizeof(std::atomic<bool>)] = {};
};

// A send from a thread of the blocking pool: the thread sleeps until the reservation is
// granted or the receiver is gone. Not cancellable.
template <class T>
class BlockingSendWaiter final : public PortChannelState<T>::SendWaiter {
 public:
  explicit BlockingSendWaiter(std::vector<T> rows) : PortChannelState<T>::SendWaiter(std::move(rows)) {}
  void complete(std::error_code, bool delivered, std::vector<T> back) override {
    promise_.set_value(std::make_pair(delivered, std::move(back)));
  }
  std::pair<bool, std::vector<T>> wait() {
    if (result_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) runtime::before_blocking_wait();
    return result_.get();
  }

 private:
  std::promise<std::pair<bool, std::vector<T>>> promise_;
  std::future<std::pair<bool, std::vector<T>>> result_ = promise_.get_future();
};

// The chunk of rows[pos, pos + n) as a list of its own; the whole list itself when it is all
// of it.
template <class T>
std::vector<T> take_chunk(std::vector<T>& rows, std::size_t pos, std::size_t n) {
  if (pos == 0 && n == rows.size()) return std::move(rows);
  std::vector<T> chunk;
  chunk.reserve(n);
  auto begin = rows.begin() + static_cast<std::ptrdiff_t>(pos);
  chunk.insert(chunk.end(), std::make_move_iterator(begin), std::make_move_iterator(begin + static_cast<std::ptrdiff_t>(n)));
  return chunk;
}

// Sends a list through a channel in chunks of at most its capacity. Each chunk is queued at
// once when there is room; the first chunk that finds the channel full is handed out to wait
// for room, and sending goes on after that wait. Shared by the coroutine and the blocking send.
template <class T>
class ChunkedSend {
 public:
  using TrySend = typename PortChannelState<T>::TrySend;

  ChunkedSend(PortChannelState<T>& state, std::vector<T>& rows, std::size_t wake_at = 1)
      : state_(state), rows_(rows), cap_(state.capacity()), wake_at_(wake_at) {}

  // The next chunk to wait for room with, or none once the list is sent, the port closed or
  // the send called off (asked before each chunk).
  template <class CalledOff = bool (*)()>
  std::optional<std::vector<T>> next_full_chunk(CalledOff called_off = [] { return false; }) {
    while (pos_ < rows_.size()) {
      n_ = std::min(cap_, rows_.size() - pos_);
      TrySend fast = called_off() ? TrySend::closed : state_.try_send(rows_, pos_, n_, wake_at_);
      if (fast == TrySend::closed) {
        close();
        return std::nullopt;
      }
      if (fast == TrySend::full) {
        whole_ = pos_ == 0 && n_ == rows_.size();
        return take_chunk(rows_, pos_, n_);
      }
      pos_ += n_;
    }
    return std::nullopt;
  }

  // After the wait for the chunk handed out: the rows it gave back when it was the whole list.
  void waited(bool delivered, std::vector<T>&& back) {
    if (!delivered) {
      close();
      return;
    }
    if (whole_) {
      rows_ = std::move(back);
      pos_ = rows_.size();
      return;
    }
    pos_ += n_;
  }

  // Ends the send whatever remains: the list left empty for reuse.
  SendStatus finish() {
    rows_.clear();
    return status_;
  }

  void close() {
    status_ = SendStatus::port_closed;
    pos_ = rows_.size();
  }


 private:
  PortChannelState<T>& state_;
  std::vector<T>& rows_;
  const std::size_t cap_;
  const std::size_t wake_at_;
  std::size_t pos_ = 0;
  std::size_t n_ = 0;
  bool whole_ = false;
  SendStatus status_ = SendStatus::sent;
};

template <class T>
auto initiate_send(std::shared_ptr<PortChannelState<T>> state, std::vector<T> rows) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, bool, std::vector<T>)>(
      [state](auto handler, std::vector<T> rows) { state->start_send(std::move(handler), std::move(rows)); },
      asio::use_awaitable, std::move(rows));
}

}  // namespace detail

// Shared by a thread of the blocking pool that sends with send_batch_blocking and whoever may
// call its sends off from elsewhere (the node's task, when it ends): a wait in progress ends
// at once and every later send answers port_closed.
class BlockingSendControl {
 public:
  void call_off() {
    std::function<void()> cancel;
    {
      std::lock_guard lock(mutex_);
      called_off_ = true;
      cancel = std::move(cancel_);
    }
    if (cancel) cancel();
  }
  bool called_off() const {
    std::lock_guard lock(mutex_);
    return called_off_;
  }

  // The sender's side: how to end the wait it is about to start; false when already called off.
  bool arm(std::function<void()> cancel) {
    std::lock_guard lock(mutex_);
    if (called_off_) return false;
    cancel_ = std::move(cancel);
    return true;
  }
  void disarm() {
    std::function<void()> cancel;
    std::lock_guard lock(mutex_);
    cancel.swap(cancel_);
  }

 private:
  mutable std::mutex mutex_;
  bool called_off_ = false;
  std::function<void()> cancel_;
};

template <class T>
class BasicPortChannel {
 public:
  class Sender;
  class Receiver;

  // A new channel of the given capacity (rows); its first sender and its receiver.
  static std::pair<Sender, Receiver> create(std::size_t capacity) {
    auto s = std::make_shared<detail::PortChannelState<T>>(capacity);
    return {Sender(s), Receiver(s)};
  }

  // A sender whose rows nobody receives: every send succeeds at once and the rows are dropped
  // on the sender's thread, with no task to wake.
  static Sender discarding(std::size_t capacity) {
    return Sender(std::make_shared<detail::PortChannelState<T>>(capacity, true));
  }

  // A sending end. Copies are further counted senders; the moved-from or released sender is
  // empty and counts no more.
  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& o) : state_(o.state_) {
      if (state_) state_->add_sender();
    }
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(const Sender& o) {
      if (this != &o) *this = Sender(o);
      return *this;
    }
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        release();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    ~Sender() { release(); }

    explicit operator bool() const { return state_ != nullptr; }
    std::size_t capacity() const { return state_->capacity(); }
    std::size_t queued() const { return state_->queued(); }
    // Sends waiting for free slots now, and whether the receiver waits for a row now.
    std::size_t waiting_sends() const { return state_->waiting_sends(); }
    bool receiver_waiting() const { return state_->waiter_count() > 0; }
    // True once the receiver is gone.
    bool is_closed() const { return !state_->receiver_alive(); }
    // A sender of `discarding`: every row sent is dropped at once.
    bool discards() const { return state_ && state_->discards(); }
    void release() {
      if (state_) std::exchange(state_, nullptr)->remove_sender();
    }
    // The sender pauses (waits on something else): a waiting receiver takes the rows queued.
    void wake_receiver() { state_->wake_receiver(); }

    // Waits for one free slot and queues the row; PortClosed hands the row back.
    asio::awaitable<std::optional<PortClosed<T>>> send(T row);

    // The same from a thread of the blocking pool (never from a runtime worker).
    std::optional<PortClosed<T>> send_blocking(T row);

    // Sends the rows in chunks of min(capacity, rows left); each chunk waits until the channel
    // can take all of it. An empty batch succeeds at once. On PortClosed the rest is dropped.
    asio::awaitable<SendStatus> send_batch(std::vector<T> batch);

    // The same for rows the caller keeps a list for: the list is left empty, its storage kept
    // (or another one's) for the next batch. The list must live until the send completes.
    asio::awaitable<SendStatus> send_rows(std::vector<T>& rows) { return send_rows_from(state_, &rows); }

    // The same from a thread of the blocking pool (never from a runtime worker): the thread
    // sleeps while the channel is full. `control`, when given, lets another thread end that
    // wait (the send then answers port_closed and the rows are dropped). The rows wake a waiting
    // receiver once half the channel (or two such lists) is queued, or when this thread has to
    // wait for room; the producer wakes it itself (wake_receiver, release) when it pauses or ends.
    SendStatus send_rows_blocking(std::vector<T>& rows, BlockingSendControl* control);

   private:
    friend class BasicPortChannel;
    explicit Sender(std::shared_ptr<detail::PortChannelState<T>> s) : state_(std::move(s)) {
      state_->add_sender();
    }
    static asio::awaitable<SendStatus> send_rows_from(std::shared_ptr<detail::PortChannelState<T>> s,
                                                      std::vector<T>* list);

    std::shared_ptr<detail::PortChannelState<T>> state_;
  };

  // The receiving end; not copyable. Dropping it closes the channel for every sender.
  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        release();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    explicit operator bool() const { return state_ != nullptr; }
    std::size_t capacity() const { return state_->capacity(); }
    std::size_t queued() const { return state_->queued(); }
    // Sends waiting for free slots now.
    std::size_t waiting_sends() const { return state_->waiting_sends(); }
    void release() {
      if (state_) std::exchange(state_, nullptr)->close_receiver();
    }

    // The next row when one is queued now; `ended` tells end of input.
    std::optional<T> try_receive(bool& ended) { return state_->take_one(ended); }
    // Up to `limit` of the rows queued now, appended to the buffer; `ended` tells end of input.
    std::size_t try_receive_many(std::vector<T>& buffer, std::size_t limit, bool& ended) {
      return state_->take(buffer, limit == 0 ? 1 : limit, ended);
    }

    // The next row, or none at end of input (every sender gone, nothing queued). Cancellable;
    // a row is only taken by a receive that completes.
    asio::awaitable<std::optional<T>> receive();

    // Waits until a row is queued or the input has ended, then appends up to `limit` queued
    // rows to the buffer; the number appended, 0 meaning end of input. The buffer must live
    // until the wait completes.
    asio::awaitable<std::size_t> receive_many(std::vector<T>& buffer, std::size_t limit) {
      return receive_many_into(state_, &buffer, limit);
    }

    // Waits until a row is queued or the input has ended, taking nothing: a body that watches
    // several inputs races these waits and takes from the one that answered. Cancellable.
    asio::awaitable<void> wait_ready() { return wait_ready_on(state_); }

   private:
    friend class BasicPortChannel;
    explicit Receiver(std::shared_ptr<detail::PortChannelState<T>> s) : state_(std::move(s)) {}

    static asio::awaitable<std::size_t> receive_many_into(std::shared_ptr<detail::PortChannelState<T>> s,
                                                          std::vector<T>* buffer, std::size_t limit);
    static asio::awaitable<void> wait_ready_on(std::shared_ptr<detail::PortChannelState<T>> s);

    std::shared_ptr<detail::PortChannelState<T>> state_;
  };
};

// The coroutines of the channel are defined out of the class so that a program instantiates
// them once for a row type declared `extern template` (port_channel.h does so for rows).

template <class T>
asio::awaitable<std::optional<PortClosed<T>>> BasicPortChannel<T>::Sender::send(T row) {
  std::shared_ptr<detail::PortChannelState<T>> s = state_;
  using TS = typename detail::PortChannelState<T>::TrySend;
  TS fast = s->try_send_one(row);
  if (fast == TS::sent) co_return std::nullopt;
  if (fast == TS::closed) co_return PortClosed<T>{std::move(row)};
  std::vector<T> one;
  one.push_back(std::move(row));
  auto wait = detail::initiate_send<T>(s, std::move(one));
  auto [delivered, back] = co_await std::move(wait);
  if (delivered) co_return std::nullopt;
  co_return PortClosed<T>{std::move(back.front())};
}

template <class T>
std::optional<PortClosed<T>> BasicPortChannel<T>::Sender::send_blocking(T row) {
  using TS = typename detail::PortChannelState<T>::TrySend;
  TS fast = state_->try_send_one(row);
  if (fast == TS::sent) return std::nullopt;
  if (fast == TS::closed) return PortClosed<T>{std::move(row)};
  std::vector<T> one;
  one.push_back(std::move(row));
  auto w = std::make_shared<detail::BlockingSendWaiter<T>>(std::move(one));
  state_->enqueue_send(w);
  auto [delivered, back] = w->wait();
  if (delivered) return std::nullopt;
  return PortClosed<T>{std::move(back.front())};
}

template <class T>
asio::awaitable<SendStatus> BasicPortChannel<T>::Sender::send_batch(std::vector<T> batch) {
  std::shared_ptr<detail::PortChannelState<T>> s = state_;
  auto send = send_rows_from(std::move(s), &batch);
  co_return co_await std::move(send);
}

template <class T>
SendStatus BasicPortChannel<T>::Sender::send_rows_blocking(std::vector<T>& rows, BlockingSendControl* control) {
  std::shared_ptr<detail::PortChannelState<T>> s = state_;
  const std::size_t cap = s->capacity();
  detail::ChunkedSend<T> send(*s, rows, std::max<std::size_t>(1, std::min(cap / 2, 2 * rows.size())));
  while (auto chunk = send.next_full_chunk([control] { return control && control->called_off(); })) {
    auto w = std::make_shared<detail::BlockingSendWaiter<T>>(std::move(*chunk));
    // Woken with room for several lists, not for one: the receiver keeps a quarter of the
    // channel to work on while this thread wakes up.
    w->grant_at_most = cap / 4;
    std::shared_ptr<typename detail::PortChannelState<T>::SendWaiter> waiter = w;
    if (control && !control->arm([s, waiter] { s->cancel_waiter(waiter); })) {
      send.close();
      break;
    }
    s->enqueue_send(waiter);
    // A call-off between arm and enqueue found nothing to cancel yet.
    if (control && control->called_off()) s->cancel_waiter(waiter);
    auto [delivered, back] = w->wait();
    if (control) control->disarm();
    send.waited(delivered, std::move(back));
  }
  return send.finish();
}

template <class T>
asio::awaitable<SendStatus> BasicPortChannel<T>::Sender::send_rows_from(std::shared_ptr<detail::PortChannelState<T>> s,
                                                                       std::vector<T>* list) {
  detail::ChunkedSend<T> send(*s, *list);
  while (auto chunk = send.next_full_chunk()) {
    auto wait = detail::initiate_send<T>(s, std::move(*chunk));
    auto [delivered, back] = co_await std::move(wait);
    send.waited(delivered, std::move(back));
  }
  co_return send.finish();
}

template <class T>
asio::awaitable<std::optional<T>> BasicPortChannel<T>::Receiver::receive() {
  std::shared_ptr<detail::PortChannelState<T>> s = state_;
  for (;;) {
    bool ended = false;
    std::optional<T> row = s->take_one(ended);
    if (row || ended) co_return row;
    auto ready = runtime::detail::initiate_wait<void(std::error_code)>(s);
    co_await std::move(ready);
  }
}

template <class T>
asio::awaitable<std::size_t> BasicPortChannel<T>::Receiver::receive_many_into(
    std::shared_ptr<detail::PortChannelState<T>> s, std::vector<T>* buffer, std::size_t limit) {
  if (limit == 0) limit = 1;
  for (;;) {
    bool ended = false;
    std::size_t n = s->take(*buffer, limit, ended);
    if (n > 0 || ended) co_return n;
    auto ready = runtime::detail::initiate_wait<void(std::error_code)>(s);
    co_await std::move(ready);
  }
}

template <class T>
asio::awaitable<void> BasicPortChannel<T>::Receiver::wait_ready_on(std::shared_ptr<detail::PortChannelState<T>> s) {
  auto ready = runtime::detail::initiate_wait<void(std::error_code)>(s);
  co_await std::move(ready);
}

}  // namespace velmora::engine
