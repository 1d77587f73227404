// Events per second through publish_event: node log lines (the busiest kind) onto the bus
// alone, and with the run journal open so that every event is also copied, queued and
// written as one line by the writer thread (the close, which drains the queue, is timed).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "monitor/event_bus.h"
#include "monitor/run_journal.h"

namespace {

using namespace velmora;

velmora::monitor::NodeLog log_line(std::uint64_t row) {
  return velmora::monitor::NodeLog{"bench-run", "lane-1", "node-7", "Map orders", "info", row,
                          "row rejected: field \"qty\" is not a number", "panel"};
}

void BM_PublishToBus(benchmark::State& state) {
  std::uint64_t row = 0;
  for (auto _ : state) velmora::monitor::publish_event(log_line(++row));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishToBus);

void BM_PublishWithJournal(benchmark::State& state) {
  char tmpl[] = "/tmp/velmora-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  setenv("VELMORA_RUNS_DIR", tmpl, 1);
  const std::int64_t events = state.range(0);
  for (auto _ : state) {
    velmora::monitor::open_run_journal("bench-run");
    for (std::int64_t i = 0; i < events; ++i) velmora::monitor::publish_event(log_line(static_cast<std::uint64_t>(i)));
    velmora::monitor::close_run_journal();
  }
  state.SetItemsProcessed(state.iterations() * events);
  std::filesystem::remove_all(tmpl);
}
BENCHMARK(BM_PublishWithJournal)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
