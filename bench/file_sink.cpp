// Rows per second of the sink_file writer alone (no engine, no reader): rows of one schema,
// built once, 1M of them laid out as CSV (text fields, as a file reader gives them, and typed fields),
// CSV in latin-1, JSON Lines and XML, next to the floor of writing the same number of bytes
// already laid out.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "nodes/sink_file/sink_file_writer.h"
#include "plan/column_resolver.h"

namespace {

namespace sf = velmora::nodes::sink_file;
using namespace velmora::plan;

constexpr int kRows = 1'000'000;
// Rows reach a sink fresh from the node before it, still in the cache: a few thousand distinct
// rows are written over and over rather than a million rows read back from memory.
constexpr int kDistinct = 4000;

std::string bench_path() {
  return (std::filesystem::temp_directory_path() / ("velmora-bench-sink-" + std::to_string(::getpid()))).string();
}

// The fields of the CSV flow in bench/compare.sh after its transform: every value a text.
std::vector<Row> text_rows() {
  static const char* const kCities[] = {"Milano", "Roma", "Torino", "Napoli", "Bologna", "Firenze", "Genova", "Bari"};
  std::vector<Row> rows;
  rows.reserve(kDistinct);
  char name[32];
  for (int i = 1; i <= kDistinct; ++i) {
    Row row = new_empty_row();
    std::snprintf(name, sizeof name, "customer_%07d", i % 1000000);
    const std::string city = kCities[i % 8];
    put_row_field(row, "id", Value::string(std::to_string(i)));
    put_row_field(row, "name", Value::string(name));
    put_row_field(row, "city", Value::string(city));
    put_row_field(row, "qty", Value::string(std::to_string(i % 97)));
    put_row_field(row, "price", Value::string(std::to_string(i % 500) + "." + std::to_string(10 + i % 90)));
    put_row_field(row, "day", Value::string("2026-05-17"));
    put_row_field(row, "where", Value::string(std::string(name) + "@" + city));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Integers, floats, decimals, booleans, a null and a text with a quote in it.
std::vector<Row> typed_rows() {
  std::vector<Row> rows;
  rows.reserve(kDistinct);
  for (int i = 1; i <= kDistinct; ++i) {
    Row row = new_empty_row();
    put_row_field(row, "id", Value::integer(i));
    put_row_field(row, "amount", Value::floating(i * 0.25));
    put_row_field(row, "price", Value::decimal(*Decimal::parse(std::to_string(i % 500) + ".50")));
    put_row_field(row, "paid", Value::boolean(i % 2 == 0));
    put_row_field(row, "note", i % 10 == 0 ? Value::string("say \"hi\", twice") : Value::null());
    put_row_field(row, "label", Value::string("row " + std::to_string(i)));
    rows.push_back(std::move(row));
  }
  return rows;
}

const std::vector<Row>& rows_of(bool typed) {
  static const std::vector<Row> text = text_rows();
  static const std::vector<Row> numbers = typed_rows();
  return typed ? numbers : text;
}

void write_rows(benchmark::State& state, sf::SinkFileSettings settings, bool typed) {
  const std::vector<Row>& rows = rows_of(typed);
  std::vector<std::string> names = rows.front().names();
  if (settings.format == sf::SinkFormat::xml || settings.format == sf::SinkFormat::jsonl)
    std::sort(names.begin(), names.end());
  const std::string path = bench_path();
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    ColumnResolver resolver(names);
    auto writer = sf::SinkFileWriter::open(settings, sf::SettledPath{path, false});
    if (!writer) {
      state.SkipWithError(writer.error().c_str());
      return;
    }
    const sf::RecordColumns columns{&names, settings.format == sf::SinkFormat::csv ? &resolver : nullptr};
    for (int round = 0; round < kRows / kDistinct; ++round) {
      for (const Row& row : rows) {
        if (auto r = (*writer)->write_row(row, columns); !r) {
          state.SkipWithError(r.error().c_str());
          return;
        }
      }
    }
    auto done = (*writer)->finish();
    if (!done) state.SkipWithError(done.error().c_str());
    else bytes = done->bytes_written;
  }
  std::filesystem::remove(path);
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["MB_per_file"] = static_cast<double>(bytes) / 1e6;
}

void BM_CsvTextFields(benchmark::State& state) { write_rows(state, sf::SinkFileSettings{}, false); }

void BM_CsvTypedFields(benchmark::State& state) { write_rows(state, sf::SinkFileSettings{}, true); }

void BM_CsvLatin1(benchmark::State& state) {
  sf::SinkFileSettings s;
  s.encoding = "latin-1";
  write_rows(state, s, false);
}

void BM_JsonLines(benchmark::State& state) {
  sf::SinkFileSettings s;
  s.format = sf::SinkFormat::jsonl;
  s.json_lines = true;
  write_rows(state, s, true);
}

void BM_Xml(benchmark::State& state) {
  sf::SinkFileSettings s;
  s.format = sf::SinkFormat::xml;
  write_rows(state, s, false);
}

// The floor: as many bytes as the text CSV file, laid out beforehand, written in 64 KiB blocks
// and synced, as the writer does.
void BM_FloorWriteSameBytes(benchmark::State& state) {
  const std::string block(65536, 'x');
  const std::uint64_t total = 75ull * kRows;  // the size of the text CSV file
  const std::string path = bench_path();
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (std::uint64_t done = 0; done < total; done += block.size())
      if (::write(fd, block.data(), block.size()) < 0) state.SkipWithError("write failed");
    ::fsync(fd);
    ::close(fd);
  }
  std::filesystem::remove(path);
  state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(BM_CsvTextFields)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CsvTypedFields)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CsvLatin1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_JsonLines)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Xml)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FloorWriteSameBytes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
