#pragma once
// Batches of rows worked on by several threads at once and taken back in the order they were
// given. A stage whose work on a row reads only that row (a computed field, a condition) is
// otherwise held to one thread however many cores sit idle; here each batch becomes a job on
// the threads of the io_context (CPU work, one thread per core, never the blocking pool),
// while the stage's own task hands the finished batches on in order.
//
// The stage works on the oldest batch itself when no thread has started it by the time the
// stage needs it. Every job works with a copy of the work of its own (taken from a few kept
// for reuse), so the work may keep caches of its own between rows. The jobs share the work's
// prototype and what it points to through shared ownership: a job still queued or running
// when the stage ends (cancelled, its output closed, a failure) finds everything it uses
// alive, stops at its next row and frees its batch wherever it ends.
//
// A row whose work throws ends its batch: the rows before it are done, and the failure is
// given back with the batch, so the stage hands on the same rows before failing as it would
// working alone.
#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>

#include "engine/port_channel.h"
#include "expr/compiled_expr.h"
#include "plan/row.h"
#include "runtime/notify.h"

namespace velmora::engine {

// Batches given and not yet taken back, per thread of the runtime: enough for every thread to
// find one while the stage hands on another.
inline constexpr std::size_t kBatchJobsPerThread = 2;

// The threads batch jobs may count on: those of the runtime, but no more than the cores the
// process may run on (more threads than cores only trade places).
std::size_t batch_job_threads(std::size_t runtime_threads);

// How many batches a stage whose work on a row is the given expressions may have worked on at
// once with `threads` threads to count on: none (the stage works alone) with fewer than three,
// or when an expression is not row-local.
std::size_t batch_jobs_at_once(std::span<const expr::CompiledExpr> exprs, std::size_t threads);

// One batch given to the jobs, and what became of it.
struct BatchJob {
  RowBatch rows;
  // Rows worked on, from the first: all of them unless the work failed (or the jobs stopped).
  std::size_t done_rows = 0;
  std::exception_ptr failure;  // what the row at done_rows threw
  std::atomic<bool> claimed{false};  // by a thread of the runtime or by the stage itself
  std::atomic<bool> finished{false};
};

template <class Work>
class OrderedBatchJobs {
 public:
  // `limit`: batches given and not yet taken back, at most (at least one).
  OrderedBatchJobs(asio::any_io_executor executor, Work prototype, std::size_t limit)
      : executor_(std::move(executor)),
        shared_(std::make_shared<Shared>(std::move(prototype))),
        limit_(limit == 0 ? 1 : limit) {}
  ~OrderedBatchJobs() { shared_->stopped.store(true, std::memory_order_relaxed); }
  OrderedBatchJobs(const OrderedBatchJobs&) = delete;
  OrderedBatchJobs& operator=(const OrderedBatchJobs&) = delete;

  std::size_t pending() const { return pending_.size(); }
  bool has_room() const { return pending_.size() < limit_; }
  bool oldest_finished() const {
    return !pending_.empty() && pending_.front()->finished.load(std::memory_order_acquire);
  }

  // Starts a job on the batch (with has_room()).
  void give(RowBatch rows) {
    auto job = std::make_shared<BatchJob>();
    job->rows = std::move(rows);
    pending_.push_back(job);
    asio::post(executor_, [shared = shared_, job] {
      if (!job->claimed.exchange(true, std::memory_order_acq_rel)) run(*shared, *job);
    });
  }

  // The oldest batch given, once its job has finished (with pending() > 0): worked on here
  // when no thread has started it yet. Cancellable while another thread works on it.
  asio::awaitable<std::shared_ptr<BatchJob>> take_oldest() { return take_oldest_of(this); }

 private:
  struct Shared {
    explicit Shared(Work w) : prototype(std::move(w)) {}
    const Work prototype;
    std::mutex mutex;
    std::vector<std::unique_ptr<Work>> idle;  // copies no job is using
    std::atomic<bool> stopped{false};
    runtime::Notify finished;

    std::unique_ptr<Work> take_work() {
      {
        std::lock_guard lock(mutex);
        if (!idle.empty()) {
          std::unique_ptr<Work> w = std::move(idle.back());
          idle.pop_back();
          return w;
        }
      }
      return std::make_unique<Work>(prototype);
    }
    void keep_work(std::unique_ptr<Work> w) {
      std::lock_guard lock(mutex);
      idle.push_back(std::move(w));
    }
  };

  static void run(Shared& shared, BatchJob& job) {
    if (!shared.stopped.load(std::memory_order_relaxed)) {
      std::unique_ptr<Work> work = shared.take_work();
      try {
        for (; job.done_rows < job.rows.size(); ++job.done_rows) {
          if (shared.stopped.load(std::memory_order_relaxed)) break;
          (*work)(job.rows[job.done_rows]);
        }
      } catch (...) {
        job.failure = std::current_exception();
      }
      shared.keep_work(std::move(work));
    }
    job.finished.store(true, std::memory_order_release);
    shared.finished.notify_one();
  }

  static asio::awaitable<std::shared_ptr<BatchJob>> take_oldest_of(OrderedBatchJobs* self) {
    std::shared_ptr<BatchJob> job = self->pending_.front();
    // A batch no thread has started yet is worked on here rather than waited for: with every
    // core busy the stage goes on at its own pace instead of waiting for a thread to be free.
    if (!job->claimed.exchange(true, std::memory_order_acq_rel)) run(*self->shared_, *job);
    // A notification may belong to a later batch; the flag tells.
    while (!job->finished.load(std::memory_order_acquire)) co_await self->shared_->finished.notified();
    self->pending_.pop_front();
    co_return job;
  }

  asio::any_io_executor executor_;
  std::shared_ptr<Shared> shared_;
  std::size_t limit_;
  std::deque<std::shared_ptr<BatchJob>> pending_;
};

}  // namespace velmora::engine
