#pragma once
// The asynchronous runtime: one multi-threaded io_context and its worker threads, plus the
// growable pool for blocking calls. The runner makes one; tests make their own.
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace velmora::runtime {

class BlockingPool;

// Worker threads: VELMORA_WORKER_THREADS when it holds a whole number from 1 up, else one per
// core (at least one).
std::size_t default_worker_count();
// The override rule on its own: the text of VELMORA_WORKER_THREADS, or none when unusable.
std::optional<std::size_t> parse_worker_count(std::string_view text);

class Runtime {
 public:
  explicit Runtime(std::size_t workers = default_worker_count());
  ~Runtime();  // stops the workers, then waits for the blocking pool's jobs
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return context_; }
  asio::any_io_executor executor() { return context_.get_executor(); }
  BlockingPool& blocking_pool() { return *blocking_; }
  std::size_t worker_count() const { return workers_.size(); }

  // The runtime that was started last and is still alive. Tasks that the engine starts on its
  // own (drains, fan-outs) go there.
  static Runtime& current();
  static Runtime* current_or_null();

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::unique_ptr<BlockingPool> blocking_;
  std::vector<std::thread> workers_;
  Runtime* previous_ = nullptr;
};

// A peer that closes a connection must never kill the process: SIGPIPE is ignored process-wide,
// so every write to a closed socket or pipe (OpenSSL's included) fails with EPIPE and is reported
// by its writer. Done at start-up and by every runtime; a child process that should see the
// signal has to restore its default before exec.
void ignore_broken_pipe_signal();

}  // namespace velmora::runtime
