/*
 * Checks memory sampling at three levels: one sample taken directly, the sampling loop run on the
 * test's own thread with a replaced sleep, and the real thread with its stop. Samples are read
 * back from the event bus, which the whole process shares, so each test that counts them notes the
 * bus position first and uses run ids of its own.
 */
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "monitor/event_bus.h"
#include "monitor/memory_sampler.h"
#include "support/eventually.h"

namespace velmora::monitor {
namespace {

std::size_t samples_of(const std::string& run_id, std::uint64_t after_seq) {
  std::size_t n = 0;
  for (const auto& entry : event_bus().entries_after(after_seq)) {
    const auto* sample = std::get_if<MemorySample>(&entry.event);
    // The sample's run id is optional, and an empty one equals no string, so samples taken outside
    // a run are not counted.
    if (sample != nullptr && sample->run_id == run_id) ++n;
  }
  return n;
}

TEST(MemorySampler, SampleDescribesOnlyTheRunnerItself) {
  MemorySample s = take_memory_sample(std::nullopt);
  EXPECT_EQ(s.run_id, std::nullopt);
  ASSERT_TRUE(s.detail.has_value());
  const MemoryDetail& d = *s.detail;
  ASSERT_EQ(d.processes.size(), 1u);
  const ProcessMemory& p = d.processes[0];
  EXPECT_EQ(p.pid, static_cast<std::uint32_t>(getpid()));
  EXPECT_FALSE(p.name.empty());
  EXPECT_EQ(p.role, ProcessRole::Main);
  EXPECT_GT(p.rss, 0u);
  EXPECT_GT(p.private_bytes, 0u);
  EXPECT_EQ(p.pss, 0u);
  EXPECT_EQ(p.shared, 0u);
  // With a single process in the list, the totals have to equal that process's own figures.
  EXPECT_EQ(d.total_rss, p.rss);
  EXPECT_EQ(d.main_rss, p.rss);
  EXPECT_EQ(s.rss, p.rss);
  EXPECT_EQ(d.total_private, p.private_bytes);
  EXPECT_EQ(d.webkit_rss, 0u);
  EXPECT_FALSE(d.pss_available);
  EXPECT_GT(d.total_ram, d.used_ram);
  EXPECT_GT(d.used_ram, 0u);
  EXPECT_EQ(d.timestamp, s.timestamp);
}

TEST(MemorySampler, SleepsInTwentyMillisecondStepsAndStopsAtTheFlag) {
  struct Case {
    const char* name;
    std::chrono::milliseconds interval;
    int stop_at_sleep;  // the sleep call during which the flag gets set
    // Entry k is the number of samples published when sleep call k begins. 150 ms holds seven
    // whole steps of 20 ms, so calls 1 to 7 see one sample and call 8 sees the second; 5 ms holds
    // none, but one sleep still parts the samples.
    std::vector<std::size_t> samples_seen_per_sleep;
  } cases[] = {
      {"150 ms: seven steps between samples", std::chrono::milliseconds(150), 9,
       {1, 1, 1, 1, 1, 1, 1, 2, 2}},
      {"below one step still sleeps once", std::chrono::milliseconds(5), 3, {1, 2, 3}},
      {"stop during the first sleep", std::chrono::milliseconds(150), 1, {1}},
  };
  for (const auto& c : cases) {
    std::string run_id = std::string("sampler-") + c.name;
    std::uint64_t before = event_bus().next_seq() - 1;
    std::atomic<bool> stop{false};
    std::vector<std::size_t> seen;
    run_memory_sampler(run_id, stop, c.interval, [&](std::chrono::milliseconds step) {
      EXPECT_EQ(step, std::chrono::milliseconds(20));
      seen.push_back(samples_of(run_id, before));
      if (static_cast<int>(seen.size()) == c.stop_at_sleep) stop = true;
    });
    EXPECT_EQ(seen, c.samples_seen_per_sleep) << c.name;
    // The count is still that of the last sleep, so no sample follows the flag.
    EXPECT_EQ(samples_of(run_id, before), c.samples_seen_per_sleep.back()) << c.name;
  }
}

TEST(MemorySampler, StopCutsTheStepInProgressShort) {
  SamplerStop stop;
  std::thread sleeper([&stop] { stop.sleep(std::chrono::hours(1)); });  // only the stop can end it
  // Without this wait the request could come before the sleep, which would then return at once and
  // show nothing about a step in progress.
  ASSERT_TRUE(velmora::test::eventually([&] { return stop.sleepers() == 1; }));
  stop.request();
  sleeper.join();
  EXPECT_TRUE(stop.flag().load());
  stop.sleep(std::chrono::hours(1));  // once stopped, a step returns at once
}

TEST(MemorySampler, ThreadIsNamedAndPublishesNothingAfterStop) {
  std::uint64_t before = event_bus().next_seq() - 1;
  MemorySamplerThread sampler("sampler-thread");
  ASSERT_TRUE(velmora::test::eventually([&] { return samples_of("sampler-thread", before) >= 2; }));
  auto thread_names = [] {
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      // On Linux each thread's comm file holds its name, at most 15 bytes long; the 14 of the name
      // looked for below fit whole.
      std::getline(comm, name);
      names.push_back(name);
    }
    return names;
  };
  EXPECT_THAT(thread_names(), testing::Contains("tq-mem-sampler"));
  sampler.stop();
  // The stop joined the thread: no sampler is left that could publish.
  EXPECT_THAT(thread_names(), testing::Not(testing::Contains("tq-mem-sampler")));
  EXPECT_GE(samples_of("sampler-thread", before), 2u);
}

}  // namespace
}  // namespace velmora::monitor
