// Throughput of the row tools on streams of one schema: sorting rows by two keys, a typed
// field mapping, and the extreme value of a column.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "plan/field_mapping.h"
#include "plan/sort_keys.h"

namespace {

using namespace velmora::plan;

// Every field is computed from the row's index, so two calls with the same n build equal rows and
// runs stay comparable. Row 1 gets grp "group 62" (7919 mod 97), amount 2329.5 (104729 mod 10007
// is 4659, halved) and qty "1".
std::vector<Row> make_rows(int n) {
  std::vector<Row> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    Row row = new_empty_row();
    put_row_field(row, "id", Value::integer(i));
    put_row_field(row, "grp", Value::string("group " + std::to_string((i * 7919) % 97)));
    put_row_field(row, "amount", Value::floating(((i * 104729) % 10007) * 0.5));
    put_row_field(row, "qty", Value::string(std::to_string(i % 1000)));
    out.push_back(std::move(row));
  }
  return out;
}

void BM_SortRowsTwoKeys(benchmark::State& state) {
  const auto base = make_rows(static_cast<int>(state.range(0)));
  // grp takes at most 97 distinct texts, so at 200,000 rows many tie on the first key and amount
  // has to decide.
  const auto keys = parse_sort_keys("grp, amount desc", false);
  for (auto _ : state) {
    // The sort works in place, so each pass needs a fresh unsorted copy; the pause keeps that
    // copying out of the measured time.
    state.PauseTiming();
    auto rows = base;
    state.ResumeTiming();
    sort_rows_by_keys(rows, keys);
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_FieldMapping(benchmark::State& state) {
  const auto base = make_rows(static_cast<int>(state.range(0)));
  // Parsed once outside the loop, so only applying the mapping is timed.
  auto mapping = parse_field_mappings(R"([["id","key","integer"],["qty","qty","number"],["grp","group","string","uppercase"]])");
  for (auto _ : state) {
    for (const Row& row : base) benchmark::DoNotOptimize(apply_field_mappings(*mapping, row));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_PickExtreme(benchmark::State& state) {
  std::vector<Value> exact, floating;
  for (int i = 0; i < state.range(0); ++i) {
    exact.push_back(Value::integer((i * 104729) % 1000003));
    floating.push_back(Value::floating(i * 0.25));
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(pick_extreme_value(exact, true));
    benchmark::DoNotOptimize(pick_extreme_value(floating, false));
  }
  // Each pass scans two columns of range(0) values, hence the factor 2.
  state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
}

BENCHMARK(BM_SortRowsTwoKeys)->Arg(200'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FieldMapping)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PickExtreme)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
