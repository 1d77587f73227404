// Cost per row of the row path: building rows field by field on the shared schemas,
// extending them (one more field, a merge of several), reading fields back, sorting
// comparisons and rendering rows as JSON objects and CSV fields. Figures are ns per row.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <vector>

#include "plan/merge_plan.h"
#include "plan/row.h"
#include "plan/row_text.h"

namespace {

using namespace velmora::plan;

// Times single operations on rows whose fields are named field_0, field_1 and so on, with this
// function handing out the first n names. Each list is filled on first request and kept, so later
// calls cost a lookup and the returned reference stays valid. build_row uses the lists to make the
// rows that the benchmarks copy, extend, read or render. The caches are filled without a lock, so
// calls must stay on one thread.
const std::vector<std::string>& field_names(std::size_t n) {
  static std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (int i = 0; i < 64; ++i) v.push_back("field_" + std::to_string(i));
    return v;
  }();
  // 65 slots allow n from 0 to 64; the vector is not resized, which keeps the references handed
  // out valid.
  static std::vector<std::vector<std::string>> prefixes(65);
  auto& p = prefixes[n];
  if (p.empty()) p.assign(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(n));
  return p;
}

// One row per iteration: the inverted rate is the time per row.
void report_ns_per_row(benchmark::State& state) {
  // The counter holds seconds per iteration: 4 million rows in one second give 2.5e-7, shown as
  // 250n.
  state.counters["ns_per_row"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

Row build_row(std::size_t fields, std::int64_t seed) {
  Row row = new_empty_row();
  const auto& names = field_names(fields);
  for (std::size_t i = 0; i < fields; ++i) {
    // The value kind cycles with the position. With seed 1, field_0 is the integer 1, field_1 a
    // text, field_2 the float 0.25, field_3 the decimal 1, and field_4 the integer 5.
    switch (i % 4) {
      case 0: put_row_field(row, names[i], Value::integer(seed + static_cast<std::int64_t>(i))); break;
      case 1: put_row_field(row, names[i], Value::string("text value " + std::to_string(seed))); break;
      case 2: put_row_field(row, names[i], Value::floating(static_cast<double>(seed) * 0.25)); break;
      default: put_row_field(row, names[i], Value::decimal(Decimal::from_i64(seed))); break;
    }
  }
  return row;
}

void BM_BuildRow(benchmark::State& state) {
  const auto fields = static_cast<std::size_t>(state.range(0));
  std::int64_t seed = 0;
  for (auto _ : state) {
    Row row = build_row(fields, ++seed);
    benchmark::DoNotOptimize(row);
  }
  state.SetItemsProcessed(state.iterations());
  report_ns_per_row(state);
}
// Field counts are multiples of four, so each value kind appears equally often.
BENCHMARK(BM_BuildRow)->Arg(4)->Arg(12)->Arg(32);

void BM_ExtendRowOneField(benchmark::State& state) {
  const Row base = build_row(static_cast<std::size_t>(state.range(0)), 1);
  for (auto _ : state) {
    // Copying is part of the measured cost. Without a fresh copy, "extra" would already be present
    // from the second iteration on.
    Row row = base;
    put_row_field(row, "extra", Value::integer(7));
    benchmark::DoNotOptimize(row);
  }
  report_ns_per_row(state);
}
BENCHMARK(BM_ExtendRowOneField)->Arg(4)->Arg(12)->Arg(32);

void BM_MergeFields(benchmark::State& state) {
  const Row base = build_row(static_cast<std::size_t>(state.range(0)), 1);
  // field_1 exists in the base row at these sizes and the other three names do not, so the merge
  // meets both cases.
  MergePlan plan({"field_1", "new_a", "new_b", "new_c"});
  for (auto _ : state) {
    Row row = base;
    // Rebuilt in each iteration because the merge is given the vector by move; it holds one value
    // for each of the plan's four names.
    std::vector<Value> values;
    values.reserve(4);
    values.push_back(Value::integer(1));
    values.push_back(Value::string("a"));
    values.push_back(Value::boolean(true));
    values.push_back(Value::null());
    merge_fields_into_row(plan, row, std::move(values), false);
    benchmark::DoNotOptimize(row);
  }
  report_ns_per_row(state);
}
BENCHMARK(BM_MergeFields)->Arg(4)->Arg(12)->Arg(32);

void BM_ReadFieldHinted(benchmark::State& state) {
  const Row row = build_row(static_cast<std::size_t>(state.range(0)), 1);
  // Lives outside the loop so that what one lookup leaves in it is there for the next.
  std::atomic<std::size_t> hint{0};
  // The last field is the farthest for a search from the front; the row needs at least one field.
  const std::string name = field_names(static_cast<std::size_t>(state.range(0))).back();
  for (auto _ : state) benchmark::DoNotOptimize(get_row_field_hinted(row, name, hint));
  report_ns_per_row(state);
}
BENCHMARK(BM_ReadFieldHinted)->Arg(4)->Arg(32);

void BM_CompareValues(benchmark::State& state) {
  const std::vector<Value> values = {Value::integer(5), Value::decimal(*Decimal::parse("5.25")),
                                     Value::floating(4.5), Value::string("12"), Value::string("abc"),
                                     Value::null()};
  std::size_t i = 0;
  for (auto _ : state) {
    const Value& a = values[i % values.size()];
    // Neighbours are compared and the index wraps: at i = 5 null meets the integer 5, so six
    // iterations cover each adjacent pair.
    const Value& b = values[(i + 1) % values.size()];
    benchmark::DoNotOptimize(compare_values(a, b));
    ++i;
  }
}
BENCHMARK(BM_CompareValues);

void BM_RenderJsonObject(benchmark::State& state) {
  const auto fields = static_cast<std::size_t>(state.range(0));
  const Row row = build_row(fields, 123);
  const auto& names = field_names(fields);
  const auto width = static_cast<unsigned>(state.range(1));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = format_row_json_object(row, names, width);
    // Already summed over the iterations, so the total is reported without multiplying.
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  report_ns_per_row(state);
}
BENCHMARK(BM_RenderJsonObject)->Args({12, 0})->Args({12, 2});

void BM_RenderCsvLine(benchmark::State& state) {
  // The same 12 fields and seed as in the JSON rendering, which keeps the two times comparable.
  const Row row = build_row(12, 123);
  for (auto _ : state) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) line += ',';
      line += quote_csv_field(value_to_text(row.values[i]), ',', '"');
    }
    benchmark::DoNotOptimize(line);
  }
  report_ns_per_row(state);
}
BENCHMARK(BM_RenderCsvLine);

}  // namespace

BENCHMARK_MAIN();
