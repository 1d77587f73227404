#pragma once
// The memory sampler: while a run lasts, the thread "tq-mem-sampler" publishes a MemorySample
// of the runner's own process about every 150 ms.
//
// Linux sources: rss is VmRSS; private is RssAnon + VmSwap (the process's private memory,
// resident or swapped out, the nearest figure to committed private bytes); the name is
// /proc/self/comm; total_ram is MemTotal and used_ram MemTotal - MemAvailable. pss and shared
// are not measured (0, pss_available false).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "monitor/monitor_event.h"

namespace velmora::monitor {

inline constexpr std::chrono::milliseconds kMemorySampleInterval{150};
inline constexpr std::chrono::milliseconds kMemorySamplerStep{20};

// One sample of the runner's own process; unreadable figures are 0.
MemorySample take_memory_sample(const std::optional<std::string>& run_id);
// take_memory_sample, published.
void sample_memory(const std::optional<std::string>& run_id);

using SleepFn = std::function<void(std::chrono::milliseconds)>;

// The thread body: a sample, then max(interval / 20 ms, 1) steps of "stop flag set? end :
// sleep 20 ms", then the flag again before the next sample. Ends only through the flag.
void run_memory_sampler(const std::optional<std::string>& run_id, const std::atomic<bool>& stop,
                        std::chrono::milliseconds interval, const SleepFn& sleep = {});

// The stop flag of a sampler thread together with a wake-up: a stop cuts the 20 ms step in
// progress short, so whoever stops the sampler never waits out a step.
class SamplerStop {
 public:
  void request();
  const std::atomic<bool>& flag() const { return flag_; }
  // One step, or less when a stop is requested meanwhile.
  void sleep(std::chrono::milliseconds step);
  // How many threads are in a step now.
  std::size_t sleepers() const;

 private:
  std::atomic<bool> flag_{false};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::size_t sleepers_ = 0;
};

// run_memory_sampler whose steps end early when the stop is requested.
void run_memory_sampler(const std::optional<std::string>& run_id, SamplerStop& stop,
                        std::chrono::milliseconds interval);

// Owns the sampler thread of one run: started by the engine when the run begins, stopped
// (flag set, thread joined) before the run's final event is published.
class MemorySamplerThread {
 public:
  // A thread that cannot be created ends the process ("cannot create the memory sampler
  // thread: ...").
  explicit MemorySamplerThread(std::optional<std::string> run_id,
                               std::chrono::milliseconds interval = kMemorySampleInterval);
  ~MemorySamplerThread();
  MemorySamplerThread(const MemorySamplerThread&) = delete;
  MemorySamplerThread& operator=(const MemorySamplerThread&) = delete;

  // Sets the stop flag and waits for the thread; the thread has published its last sample
  // when this returns. Idempotent.
  void stop();

 private:
  SamplerStop stop_;
  std::thread thread_;
};

}  // namespace velmora::monitor
