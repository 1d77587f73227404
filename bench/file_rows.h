#pragma once
// The loop the file-reader benchmarks share: every row of one file read through the shared
// file reader per iteration, counted as items and as rows per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "formats/file_format_spec.h"
#include "formats/file_reader.h"

inline void read_file_rows_measured(benchmark::State& state, const std::string& path,
                                    const velmora::formats::FileFormatSpec& spec) {
  std::uint64_t delivered = 0;
  for (auto _ : state) {
    std::uint64_t remaining = UINT64_MAX;
    std::vector<std::string> warnings;
    auto result = velmora::formats::read_file_rows(
        path, spec, remaining,
        [&](velmora::plan::Row row) {
          benchmark::DoNotOptimize(row);
          ++delivered;
          return true;
        },
        warnings);
    if (!result) state.SkipWithError(result.error().c_str());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(delivered));
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
}
