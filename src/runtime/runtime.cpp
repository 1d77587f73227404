/*
 * Starts threads that all run one io_context and publishes the newest such runtime through a
 * process-wide atomic pointer. The constructor saves the pointer it replaces and the destructor
 * puts it back, so runtimes can nest. A requested count of zero becomes one thread.
 */
#include "runtime/runtime.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <pthread.h>
#include <signal.h>

#include "base/thread_name.h"
#include "runtime/blocking_pool.h"

namespace velmora::runtime {
namespace {

std::atomic<Runtime*> g_current{nullptr};

}  // namespace

std::optional<std::size_t> parse_worker_count(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end check rejects trailing text: "8x" stops at the x. " 8 " passes only because the blanks
  // were trimmed first, as from_chars skips none.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n == 0) return std::nullopt;
  return n;
}

std::size_t default_worker_count() {
  if (const char* env = std::getenv("VELMORA_WORKER_THREADS")) {
    if (auto n = parse_worker_count(env)) return *n;
  }
  unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

void ignore_broken_pipe_signal() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

Runtime::Runtime(std::size_t workers)
    : context_(static_cast<int>(workers == 0 ? 1 : workers)),
      guard_(asio::make_work_guard(context_)),
      blocking_(std::make_unique<BlockingPool>()) {
  ignore_broken_pipe_signal();
  if (workers == 0) workers = 1;
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([this] {
      threads::set_current_thread_name("tq-worker");
      context_.run();
    });
  }
  previous_ = g_current.exchange(this);
}

Runtime::~Runtime() {
  Runtime* self = this;
  // Takes effect only while this runtime is still the current one; if a newer one has replaced it,
  // the pointer stays.
  g_current.compare_exchange_strong(self, previous_);
  guard_.reset();
  // Makes run() return without working off the queue, so the joins wait only for handlers already
  // running.
  context_.stop();
  for (auto& t : workers_) t.join();
  blocking_->shutdown();
}

Runtime* Runtime::current_or_null() { return g_current.load(); }

Runtime& Runtime::current() {
  Runtime* rt = g_current.load();
  if (rt == nullptr) throw std::logic_error("no asynchronous runtime is running");
  return *rt;
}

}  // namespace velmora::runtime
