/*
 * Measures this process's memory from /proc and publishes it as an event, once at the start and
 * then after each interval. The loop splits an interval into short steps and checks a stop flag
 * before each. SamplerStop joins that flag to a condition variable, so a stop request also cuts
 * short the step being slept. MemorySamplerThread runs the loop on its own thread, and its
 * destructor requests the stop and joins.
 */
#include "monitor/memory_sampler.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include <unistd.h>

#include "monitor/event_bus.h"
#include "monitor/fatal.h"
#include "base/thread_name.h"
#include "base/wall_clock.h"

namespace velmora::monitor {
namespace {

std::string read_small_file(const char* path) {
  // A file that cannot be opened gives an empty string, which kib_field then reports as 0.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The value of a "Key:   1234 kB" line of a /proc status file, in bytes; 0 when missing.
std::uint64_t kib_field(std::string_view file, std::string_view key) {
  std::size_t pos = 0;
  while (pos < file.size()) {
    std::size_t end = file.find('\n', pos);
    if (end == std::string_view::npos) end = file.size();
    std::string_view line = file.substr(pos, end - pos);
    pos = end + 1;
    // The colon must follow the key directly, so a key that is only the start of a longer field
    // name does not match.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':')
      continue;
    std::uint64_t value = 0;
    for (char c : line.substr(key.size() + 1)) {
      if (c >= '0' && c <= '9') {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
      } else if (value != 0) {
        // Spaces before the number are passed over while value is still 0, and the space after it
        // ends the scan: "VmRSS:   1234 kB" gives 1234, returned as 1263616 bytes.
        break;
      }
    }
    return value * 1024;
  }
  return 0;
}

// Serialises the /proc reads of concurrent samplers (the process table of the system
// information that the samples are taken from).
std::mutex& system_info_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

}  // namespace

MemorySample take_memory_sample(const std::optional<std::string>& run_id) {
  MemoryDetail detail;
  {
    std::lock_guard lock(system_info_mutex());
    std::string status = read_small_file("/proc/self/status");
    ProcessMemory self;
    self.pid = static_cast<std::uint32_t>(::getpid());
    self.name = read_small_file("/proc/self/comm");
    while (!self.name.empty() && self.name.back() == '\n') self.name.pop_back();
    self.role = ProcessRole::Main;
    self.rss = kib_field(status, "VmRSS");
    // Anonymous pages count as private whether resident or swapped out, so this can exceed rss.
    self.private_bytes = kib_field(status, "RssAnon") + kib_field(status, "VmSwap");
    detail.processes.push_back(std::move(self));
  }
  for (const ProcessMemory& p : detail.processes) {
    detail.total_rss += p.rss;
    detail.total_pss += p.pss;
    detail.total_private += p.private_bytes;
    detail.total_shared += p.shared;
    if (p.role == ProcessRole::WebKitWeb || p.role == ProcessRole::WebKitNetwork ||
        p.role == ProcessRole::WebKitGpu || p.role == ProcessRole::WebViewBrowser)
      detail.webkit_rss += p.rss;
  }
  for (const ProcessMemory& p : detail.processes) {
    if (p.role == ProcessRole::Main) {
      detail.main_rss = p.rss;
      break;
    }
  }
  std::string meminfo = read_small_file("/proc/meminfo");
  std::uint64_t total = kib_field(meminfo, "MemTotal");
  std::uint64_t available = kib_field(meminfo, "MemAvailable");
  // Without a readable total, both RAM fields keep their defaults. The subtraction below is
  // unsigned and would wrap if available were the larger.
  if (total != 0) {
    detail.total_ram = total;
    detail.used_ram = total > available ? total - available : 0;
  }
  detail.timestamp = wall_clock::unix_time_ms();
  detail.pss_available = false;

  MemorySample sample;
  sample.run_id = run_id;
  sample.rss = detail.total_rss;
  sample.timestamp = detail.timestamp;
  sample.detail = std::move(detail);
  return sample;
}

void sample_memory(const std::optional<std::string>& run_id) {
  publish_event(take_memory_sample(run_id));
}

void run_memory_sampler(const std::optional<std::string>& run_id, const std::atomic<bool>& stop,
                        std::chrono::milliseconds interval, const SleepFn& sleep) {
  // The division drops any remainder, so 3.5 steps become 3; an interval shorter than one step
  // still sleeps once between samples.
  const auto steps = std::max<std::int64_t>(interval / kMemorySamplerStep, 1);
  // This comes before the first look at stop, so even a run stopped at once publishes one sample.
  sample_memory(run_id);
  while (true) {
    for (std::int64_t i = 0; i < steps; ++i) {
      if (stop.load(std::memory_order_acquire)) return;
      if (sleep) {
        sleep(kMemorySamplerStep);
      } else {
        std::this_thread::sleep_for(kMemorySamplerStep);
      }
    }
    // Catches a stop that arrived during the last step, which would otherwise be followed by one
    // more sample.
    if (stop.load(std::memory_order_acquire)) return;
    sample_memory(run_id);
  }
}

void SamplerStop::request() {
  {
    // The lock keeps the store from falling between a sleeper's check of the flag and its wait,
    // where the notification would be missed and the full step slept.
    std::lock_guard lock(mutex_);
    flag_.store(true, std::memory_order_release);
  }
  wake_.notify_all();
}

void SamplerStop::sleep(std::chrono::milliseconds step) {
  std::unique_lock lock(mutex_);
  ++sleepers_;
  // A flag that is already set ends the wait at once, so a request made before the sleep is not
  // lost.
  wake_.wait_for(lock, step, [&] { return flag_.load(std::memory_order_acquire); });
  --sleepers_;
}

std::size_t SamplerStop::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

void run_memory_sampler(const std::optional<std::string>& run_id, SamplerStop& stop,
                        std::chrono::milliseconds interval) {
  run_memory_sampler(run_id, stop.flag(), interval, [&stop](std::chrono::milliseconds step) { stop.sleep(step); });
}

MemorySamplerThread::MemorySamplerThread(std::optional<std::string> run_id,
                                         std::chrono::milliseconds interval) {
  try {
    // The thread uses stop_ through this, so the object must stay in place until the join.
    thread_ = std::thread([this, run_id = std::move(run_id), interval] {
      run_memory_sampler(run_id, stop_, interval);
    });
    threads::set_thread_name(thread_, "tq-mem-sampler");
  } catch (const std::system_error& e) {
    fatal_error(fmt::format("cannot create the memory sampler thread: {}", e.code().message()));
  }
}

MemorySamplerThread::~MemorySamplerThread() { stop(); }

void MemorySamplerThread::stop() {
  stop_.request();
  // After the first join the thread is no longer joinable, so an explicit stop() followed by the
  // destructor joins once.
  if (thread_.joinable()) thread_.join();
}

}  // namespace velmora::monitor
