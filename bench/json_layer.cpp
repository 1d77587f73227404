// Throughput of the JSON layer: reading documents (the row-data and plan path) and writing
// them back in canonical and compact form.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"

namespace {

// Builds a JSON array of small records as the input for timing the parser and two writers. The
// parse benchmark reads the same text in each iteration, while the writers parse it once up front
// and then time the output alone. Zero records give an empty array, [].
std::string sample_document(int records) {
  std::string text = "[";
  for (int i = 0; i < records; ++i) {
    if (i) text += ',';
    // In a raw string the \n stays two characters, so the parser meets a JSON escape. Record 1 has
    // the balance 1.250000, as std::to_string prints six decimals.
    text += R"({"id":)" + std::to_string(i) + R"(,"name":"customer number )" + std::to_string(i) +
            R"(","city":"Zürich","balance":)" + std::to_string(i * 1.25) +
            R"(,"active":true,"tags":["a","b\n"],"note":null,"ratio":0.000123})";
  }
  text += "]";
  return text;
}

void BM_Parse(benchmark::State& state) {
  const std::string text = sample_document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto doc = velmora::json::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse)->Arg(10000);

void BM_WriteCanonical(benchmark::State& state) {
  const auto doc = velmora::json::parse(sample_document(static_cast<int>(state.range(0))));
  // Kept outside the loop so that its capacity can be reused and later iterations spend little on
  // allocation.
  std::string out;
  for (auto _ : state) {
    out.clear();
    velmora::json::write_canonical(*doc, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts bytes written, not parsed; the last output's size stands for each iteration because the
  // document does not change.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteCanonical)->Arg(10000);

void BM_WriteCompact(benchmark::State& state) {
  const auto doc = velmora::json::parse(sample_document(static_cast<int>(state.range(0))));
  std::string out;
  for (auto _ : state) {
    out.clear();
    velmora::json::write_compact(*doc, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteCompact)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
