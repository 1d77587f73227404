#include "runtime/blocking_pool.h"

#include <thread>

#include <openssl/crypto.h>

#include "base/thread_name.h"

namespace velmora::runtime {

namespace {

// A job the process no longer waits for (a connect or transfer abandoned by a cancelled wait)
// may still be inside OpenSSL when the process exits. OpenSSL's own exit handler would free its
// locks and tables under that thread, so the process could crash on its way out after a run that
// succeeded. The process exit takes the memory back anyway: the handler is never installed.
// Before main, so that no other first use of OpenSSL installs it.
[[gnu::constructor]] void keep_openssl_through_exit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

}  // namespace

struct BlockingPool::Shared {
  explicit Shared(std::chrono::milliseconds k) : keep_alive(k) {}
  std::chrono::milliseconds keep_alive;
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable ended;
  std::deque<BlockingJob> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

BlockingPool::BlockingPool(std::chrono::milliseconds keep_alive)
    : shared_(std::make_shared<Shared>(keep_alive)) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(BlockingJob job) {
  bool spawn = false;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->jobs.push_back(std::move(job));
    if (shared_->jobs.size() > shared_->idle && shared_->threads < max_threads) {
      ++shared_->threads;
      spawn = true;
    }
  }
  shared_->work.notify_one();
  if (spawn) std::thread(worker_loop, shared_).detach();
}

void BlockingPool::worker_loop(std::shared_ptr<Shared> shared) {
  threads::set_current_thread_name("tq-blocking");
  std::unique_lock lock(shared->mutex);
  for (;;) {
    if (!shared->jobs.empty()) {
      BlockingJob job = std::move(shared->jobs.front());
      shared->jobs.pop_front();
      lock.unlock();
      job();
      job = BlockingJob();  // what the job captured goes before the lock is taken again
      lock.lock();
      continue;
    }
    if (shared->stopping) break;
    ++shared->idle;
    bool woken = shared->work.wait_for(lock, shared->keep_alive,
                                       [&] { return !shared->jobs.empty() || shared->stopping; });
    --shared->idle;
    if (!woken) break;  // idle for the whole keep-alive
  }
  --shared->threads;
  shared->ended.notify_all();
}

void BlockingPool::shutdown() {
  std::unique_lock lock(shared_->mutex);
  shared_->stopping = true;
  shared_->work.notify_all();
  shared_->ended.wait(lock, [&] { return shared_->threads == 0; });
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->threads;
}

}  // namespace velmora::runtime
