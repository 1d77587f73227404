// Rows per second and peak memory of whole runs of the runner binary: a generator script of N
// rows, a transform computing two fields, and nothing after it (the engine drains the output).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "admission/artifact_signing.h"
#include "base/json.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace velmora::test {
namespace {

using json::Json;

Json lit(Json v) { return Json::array({"Literal", std::move(v)}); }

// Repeat counts stop at 1,000,000, so larger runs nest an outer repeat.
Json generator_body(std::int64_t rows) {
  std::int64_t inner = rows < 1'000'000 ? rows : 1'000'000;
  std::int64_t outer = rows / inner;
  Json emit_rows = Json::array({Json::array({"Repeat", lit(inner), "i",
                                             Json::array({Json::array({"Assign", "n", Json::array({"FieldRef", "__local", "i"})}),
                                                          Json::array({"Emit"})})})});
  return Json::array({Json::array({"Repeat", lit(outer), "o", emit_rows}), Json::array({"Skip"})});
}

Json throughput_plan(std::int64_t rows) {
  Json n = Json::array({"DirectFieldRef", "n"});
  Json fields = Json::array({
      Json{{"name", "double"}, {"expr", Json::array({"BinaryOp", "Mul", n, lit(2)})}},
      Json{{"name", "label"}, {"expr", Json::array({"FunctionCall", "concat", Json::array({lit("row "), n})})}},
  });
  Json nodes = Json::array({
      Json{{"node_id", "gen"}, {"node_type", "script"}, {"label", "gen"}, {"config", Json::object()},
           {"spec", {{"props", {{"sourceMode", "genera"}, {"body", generator_body(rows)}}}}}},
      Json{{"node_id", "calc"}, {"node_type", "transform"}, {"label", "calc"}, {"config", Json::object()},
           {"spec", {{"config", {{"mode", "add"}, {"fields", fields}}}}}},
  });
  Json edge = {{"edge_id", "e1"}, {"source_node", "gen"}, {"source_handle", "output"},
               {"target_node", "calc"}, {"target_handle", "input"}};
  Json lane = {{"lane_id", "l1"}, {"label", "l1"}, {"variables", Json::object()}, {"nodes", nodes},
               {"edges", Json::array({edge})}};
  return Json{{"run_id", "throughput"}, {"lanes", Json::array({lane})}, {"bridges", Json::array()}};
}

void BM_EngineThroughput(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  TempDir dir;
  admission::SigningKey key = admission::generate_signing_key();
  dir.write("home/.velmora/trust-store.json",
            json::to_indented(admission::trust_store_document({admission::trust_entry(key, "bench")})));
  Json manifest = {{"engineVersionRange", ">=0.9.0 <1.0.0"}, {"studioVersion", "0.9.1"}, {"planName", "throughput"},
                   {"createdAt", "2026-12-14T12:00:00+00:00"}, {"logLevel", "essenziale"}};
  std::string artifact = dir.write("throughput.velart", json::to_indented(admission::make_signed_artifact(key, throughput_plan(rows), manifest)));
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = run_runner({{artifact}, {{"HOME", dir.str() + "/home"}, {"VELMORA_RUNS_DIR", dir.str() + "/runs"}}, "", dir.str()});
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r.exit_code != 0) {
      state.SkipWithError(("run failed: " + r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0)).c_str());
      return;
    }
    state.SetIterationTime(seconds);
    state.counters["rows_per_s"] = static_cast<double>(rows) / seconds;
    state.counters["peak_rss_MiB"] = static_cast<double>(r.peak_rss_kb) / 1024.0;
  }
}
BENCHMARK(BM_EngineThroughput)->Arg(1'000'000)->Arg(10'000'000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora::test

BENCHMARK_MAIN();
