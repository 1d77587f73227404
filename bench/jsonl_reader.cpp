// Rows per second of the shared file reader on a generated JSON Lines file, on one thread as
// without a runtime (the making of the rows itself): lines written compact (kept as the rows'
// raw text) and the same lines with spaces (written again).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "file_rows.h"
#include "formats/file_format_spec.h"

namespace {

std::string generated_jsonl(std::int64_t rows, bool spaced) {
  std::string path = (std::filesystem::temp_directory_path() /
                      ("velmora-bench-" + std::to_string(::getpid()) + (spaced ? "-s" : "-c") + ".jsonl"))
                         .string();
  const char* sep = spaced ? ", " : ",";
  const char* colon = spaced ? ": " : ":";
  const char* cities[] = {"Milano", "Roma", "Torino", "Napoli", "Bologna", "Firenze", "Genova", "Bari"};
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (std::int64_t i = 0; i < rows; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "customer_%07lld", static_cast<long long>(i % 1000000));
    out << "{\"id\"" << colon << i << sep << "\"name\"" << colon << '"' << name << '"' << sep << "\"city\"" << colon
        << '"' << cities[i % 8] << '"' << sep << "\"qty\"" << colon << (i % 97) << sep << "\"price\"" << colon
        << (i % 500) << ".5}\n";
  }
  return path;
}

void read_rows(benchmark::State& state, bool spaced) {
  const std::string path = generated_jsonl(state.range(0), spaced);
  velmora::formats::FileFormatSpec spec;
  spec.format = "jsonl";
  spec.encoding = "utf-8";
  read_file_rows_measured(state, path, spec);
  std::filesystem::remove(path);
}

void BM_JsonLinesCompact(benchmark::State& state) { read_rows(state, false); }
void BM_JsonLinesSpaced(benchmark::State& state) { read_rows(state, true); }

BENCHMARK(BM_JsonLinesCompact)->Arg(500'000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_JsonLinesSpaced)->Arg(500'000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
