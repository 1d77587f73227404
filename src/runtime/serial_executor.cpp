#include "runtime/serial_executor.h"

#include <exception>

namespace velmora::runtime {
namespace {

// Functions a worker runs before it lets other work of the runtime in: as a strand does, a
// busy queue does not keep its worker from the rest.
constexpr std::size_t kWorkerTurn = 64;

thread_local constinit SerialHelp* t_help = nullptr;
thread_local constinit int t_declined = 0;

// The run of a queue posted to the runtime. One never run (the runtime stopped first) drops the
// queue's functions, which hold the queue through their executors and would keep it forever.
class Invoker {
 public:
  explicit Invoker(std::shared_ptr<SerialQueue> queue) : queue_(std::move(queue)) {}
  Invoker(Invoker&&) noexcept = default;
  Invoker& operator=(Invoker&&) = delete;
  ~Invoker() {
    if (queue_) queue_->drop_unrun();
  }
  void operator()() {
    std::shared_ptr<SerialQueue> queue = std::move(queue_);
    queue->run(kWorkerTurn);
  }

 private:
  std::shared_ptr<SerialQueue> queue_;
};

}  // namespace

void SerialQueue::enqueue(BlockingJob job) {
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  if (held_) return;
  held_ = true;
  if (t_help && !t_help->held_) {
    t_help->held_ = shared_from_this();
    return;
  }
  lock.unlock();
  schedule();
}

void SerialQueue::schedule() { asio::post(inner_, Invoker(shared_from_this())); }

void SerialQueue::let_go() {
  std::unique_lock lock(mutex_);
  if (jobs_.empty()) {
    held_ = false;
    return;
  }
  lock.unlock();
  schedule();
}

void SerialQueue::run(std::size_t turn) {
  for (std::size_t done = 0; done < turn; ++done) {
    BlockingJob job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) {
        held_ = false;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (...) {
      job = BlockingJob();
      let_go();
      throw;
    }
  }
  let_go();
}

void SerialQueue::drop_unrun() noexcept {
  std::deque<BlockingJob> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(jobs_);
    held_ = false;
  }
}

asio::any_io_executor make_serial_executor(const asio::any_io_executor& inner) {
  return SerialExecutor(std::make_shared<SerialQueue>(inner), inner);
}

SerialHelp::SerialHelp() : installed_(t_declined == 0), outer_(t_help) {
  if (installed_) t_help = this;
}

SerialHelp::~SerialHelp() {
  if (installed_ && t_help == this) t_help = outer_;
  if (held_) std::exchange(held_, nullptr)->schedule();
}

void SerialHelp::run_held(std::size_t turn) {
  if (installed_ && t_help == this) t_help = outer_;
  if (std::shared_ptr<SerialQueue> queue = std::exchange(held_, nullptr)) queue->run(turn);
}

SerialHelpDeclined::SerialHelpDeclined() { ++t_declined; }
SerialHelpDeclined::~SerialHelpDeclined() { --t_declined; }

void before_blocking_wait() {
  for (SerialHelp* help = t_help; help; help = help->outer_) {
    if (help->held_) std::exchange(help->held_, nullptr)->schedule();
  }
}

}  // namespace velmora::runtime
