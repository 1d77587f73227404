// Rows per second of the shared file reader on a generated CSV file (8 columns, one quoted
// column per row so both the plain split and the quoting parser run), with and without
// declared fields.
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

using velmora::formats::FieldType;
using velmora::formats::FileFormatSpec;

// Writes a CSV file to the temp directory, has the shared loop read it back under a spec, and
// deletes it afterwards. The path carries the process id and a suffix for the quoted or plain
// variant, so concurrent processes do not share a file. The output stream closes on return, which
// flushes the data before the reader opens the path.
std::string generated_csv(std::int64_t rows, bool quoted) {
  std::string path = (std::filesystem::temp_directory_path() /
                      ("velmora-bench-" + std::to_string(::getpid()) + (quoted ? "-q" : "-p") + ".csv"))
                         .string();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "id,name,city,amount,qty,flag,code,note\n";
  for (std::int64_t i = 0; i < rows; ++i) {
    // Row 5 begins 5,customer 5,Milano,5.25,5,true,C5, and the note follows as the eighth column.
    out << i << ",customer " << i << ",Milano," << (i % 1000) << ".25," << (i % 17) << ","
        << (i % 2 ? "true" : "false") << ",C" << (i % 97) << ",";
    // The note holds a comma, so without the quotes it would split into a ninth column.
    if (quoted)
      out << "\"note, with comma " << i << "\"";
    else
      out << "plain note " << i;
    out << "\n";
  }
  return path;
}

void read_rows(benchmark::State& state, bool quoted, bool declared) {
  const std::int64_t rows = state.range(0);
  const std::string path = generated_csv(rows, quoted);
  FileFormatSpec spec;
  spec.format = "csv";
  spec.encoding = "utf-8";
  // Four of the eight columns are declared; otherwise spec.fields keeps its default.
  if (declared)
    spec.fields = {FieldType{"id", "", "integer", ""}, FieldType{"amount", "", "decimal", ""},
                   FieldType{"name", "", "string", ""}, FieldType{"flag", "", "boolean", ""}};
  read_file_rows_measured(state, path, spec);
  // Removed only after the measured loop, since each iteration reads the same path again.
  std::filesystem::remove(path);
}

void BM_CsvPlain(benchmark::State& state) { read_rows(state, false, false); }
void BM_CsvQuoted(benchmark::State& state) { read_rows(state, true, false); }
void BM_CsvDeclaredFields(benchmark::State& state) { read_rows(state, false, true); }

BENCHMARK(BM_CsvPlain)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_CsvQuoted)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_CsvDeclaredFields)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
