// Rows per second and peak memory of whole runs of the runner binary, each ending in a
// transform whose output nobody reads (the engine drains it):
//   generator script of N rows -> transform computing two fields;
//   CSV file of N rows         -> transform computing one field;
//   JSON Lines file of N rows  -> transform computing one field;
//   generator script of N rows -> filter of two conditions -> tmap joining a lookup of 10,000
//   generated rows and computing four columns.
//   generator script of N rows -> transform adding a group key of 1000 values -> aggregate
//   (count, sum, avg, min, max per group), whose 1000 rows nobody reads.
// And a join holding a right side of N CSV rows against 1000 left rows (its peak memory less
// the CSV run's is what the right side and its key table take); and a data-quality node
// checking N generated rows against ten rules, two of them reference checks against a
// 100,000-row dataset (one through its key index, one through a field index).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "admission/artifact_signing.h"
#include "base/json.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace velmora::test {
namespace {

using json::Json;

// Builds execution plans as JSON, signs each one into an artifact and times the runner process
// that executes it. Small helpers make expressions, nodes and edges, and the plan functions join
// them into a single lane. Each benchmark writes its input files if it has any and passes its plan
// to run_plan, which stores the signing key and the artifact in a temporary directory before the
// first run. Reported times are set by hand around the process, so they include its start-up and
// exit but not the writing of files or the signing.
Json lit(Json v) { return Json::array({"Literal", std::move(v)}); }
// An expression is an array whose first element names its form, and operands are expressions
// themselves: n * 2 is BinaryOp, Mul, field("n"), lit(2).
Json field(const char* name) { return Json::array({"DirectFieldRef", name}); }

// Repeat counts stop at 1,000,000, so larger runs nest an outer repeat.
Json generator_body(std::int64_t rows) {
  // 10,000,000 rows become 10 outer passes of 1,000,000, and 10,000 rows one pass of 10,000. The
  // count must be at least 1, since inner is a divisor, and above a million it must be a multiple
  // of a million: 2,500,000 would give two passes and so 2,000,000 rows.
  std::int64_t inner = rows < 1'000'000 ? rows : 1'000'000;
  std::int64_t outer = rows / inner;
  // n is taken from the inner counter, which starts again on each outer pass. A run of 10,000,000
  // rows therefore holds every value of n ten times, which matters to the plans that use n as a
  // key.
  Json emit_rows = Json::array({Json::array({"Repeat", lit(inner), "i",
                                             Json::array({Json::array({"Assign", "n", Json::array({"FieldRef", "__local", "i"})}),
                                                          Json::array({"Emit"})})})});
  return Json::array({Json::array({"Repeat", lit(outer), "o", emit_rows}), Json::array({"Skip"})});
}

// The id doubles as the label. The settings of a node go inside spec, under "props" or "config"
// depending on its type; the outer "config" stays empty.
Json node(const char* id, const char* type, Json spec) {
  return Json{{"node_id", id}, {"node_type", type}, {"label", id}, {"config", Json::object()}, {"spec", std::move(spec)}};
}

// source -> "calc" (a transform adding `fields`), one lane.
Json two_node_plan(Json source, Json fields) {
  Json nodes = Json::array({std::move(source), node("calc", "transform", {{"config", {{"mode", "add"}, {"fields", std::move(fields)}}}})});
  // The source id is read back from the array because the source itself has just been moved into
  // it. The source must offer a port named "output".
  Json edge = {{"edge_id", "e1"}, {"source_node", nodes[0]["node_id"]}, {"source_handle", "output"},
               {"target_node", "calc"}, {"target_handle", "input"}};
  Json lane = {{"lane_id", "l1"}, {"label", "l1"}, {"variables", Json::object()}, {"nodes", nodes},
               {"edges", Json::array({edge})}};
  return Json{{"run_id", "throughput"}, {"lanes", Json::array({lane})}, {"bridges", Json::array()}};
}

Json generator_plan(std::int64_t rows) {
  // For n = 7 these give double = 14 and label = "row 7".
  Json fields = Json::array({
      Json{{"name", "double"}, {"expr", Json::array({"BinaryOp", "Mul", field("n"), lit(2)})}},
      Json{{"name", "label"}, {"expr", Json::array({"FunctionCall", "concat", Json::array({lit("row "), field("n")})})}},
  });
  return two_node_plan(node("gen", "script", {{"props", {{"sourceMode", "genera"}, {"body", generator_body(rows)}}}}),
                       std::move(fields));
}

Json edge_between(const char* id, const char* from, const char* from_port, const char* to, const char* to_port) {
  return {{"edge_id", id}, {"source_node", from}, {"source_handle", from_port}, {"target_node", to}, {"target_handle", to_port}};
}

// gen -> "rows" (filter: n < 0 to "negative", which has no edge; n >= 0 to "kept") -> "map"
// (tmap: main key n mod 10000 against the lookup's n, four computed columns) -> drained.
Json row_transforms_plan(std::int64_t rows) {
  // The limits are passed as text, as all clause values are here. With < 0 and >= 0 a number meets
  // exactly one of the two conditions.
  auto clause = [](const char* op, const char* value) {
    return Json{{"field", "n"}, {"operator", op}, {"value", value}};
  };
  Json filter_config = {{"conditions", Json::array({
                                           {{"id", "negative"}, {"label", "negative"}, {"mode", "visual"},
                                            {"clauses", Json::array({clause("<", "0")})}},
                                           {{"id", "kept"}, {"label", "kept"}, {"mode", "visual"},
                                            {"clauses", Json::array({clause(">=", "0")})}},
                                       })}};
  auto out_field = [](const char* name, Json expr) { return Json{{"name", name}, {"type", "string"}, {"expr", std::move(expr)}}; };
  // The names in this block have to agree with each other and with the edges below: "input_lookup"
  // is the port that e3 targets, while the expressions reach the main row as "orders" and the
  // lookup row by its label, "ref". For n = 12,345 the key is 2,345, so the outputs are double =
  // 24,690, label = "row 12345" and ref_next = 2,346.
  Json tmap_config = {
      {"main_input_id", "orders"},
      {"lookups", Json::array({{{"input_id", "input_lookup"}, {"label", "ref"}, {"join_type", "left"},
                                {"join_pairs", Json::array({{{"src_key_expr", Json::array({"BinaryOp", "Mod", field("n"), lit(10000)})},
                                                             {"dst_field", "n"}}})}}})},
      {"outputs", Json::array({{{"output_id", "out"}, {"label", "out"},
                                {"fields", Json::array({
                                               out_field("n", Json::array({"FieldRef", "orders", "n"})),
                                               out_field("double", Json::array({"BinaryOp", "Mul", Json::array({"FieldRef", "orders", "n"}), lit(2)})),
                                               out_field("label", Json::array({"FunctionCall", "concat", Json::array({lit("row "), Json::array({"FieldRef", "orders", "n"})})})),
                                               out_field("ref_next", Json::array({"BinaryOp", "Add", Json::array({"FieldRef", "ref", "n"}), lit(1)})),
                                           })}}})},
      {"transforms", Json::array()},
      {"lane_variables", Json::array()}};
  // The lookup side stays at 10,000 rows whatever the size of the run, so with more rows each
  // lookup row is matched more often.
  Json nodes = Json::array({
      node("gen", "script", {{"props", {{"sourceMode", "genera"}, {"body", generator_body(rows)}}}}),
      node("ref", "script", {{"props", {{"sourceMode", "genera"}, {"body", generator_body(10'000)}}}}),
      node("rows", "filter", {{"config", std::move(filter_config)}}),
      node("map", "tmap", {{"config", std::move(tmap_config)}}),
  });
  // e2 leaves the filter by the port named after the condition id "kept", so renaming that
  // condition means changing this edge too.
  Json edges = Json::array({edge_between("e1", "gen", "output", "rows", "input"),
                            edge_between("e2", "rows", "kept", "map", "input_main"),
                            edge_between("e3", "ref", "output", "map", "input_lookup")});
  Json lane = {{"lane_id", "l1"}, {"label", "l1"}, {"variables", Json::object()}, {"nodes", nodes}, {"edges", edges}};
  return Json{{"run_id", "throughput"}, {"lanes", Json::array({lane})}, {"bridges", Json::array()}};
}

// gen -> "calc" (g = n mod 1000) -> "agg" (five functions of n per g) -> drained.
Json aggregate_plan(std::int64_t rows) {
  // n = 12,345 falls in group 345. The values of n are spread evenly over the 1000 groups, so
  // 10,000,000 rows put 10,000 in each.
  Json plan = two_node_plan(node("gen", "script", {{"props", {{"sourceMode", "genera"}, {"body", generator_body(rows)}}}}),
                            Json::array({Json{{"name", "g"}, {"expr", Json::array({"BinaryOp", "Mod", field("n"), lit(1000)})}}}));
  // count takes no field, hence the empty name. The comparison goes through std::string because
  // comparing two char pointers would compare addresses, not text.
  auto fn = [](const char* name) { return Json{{"field", name == std::string("count") ? "" : "n"}, {"fn", name}, {"alias", name}}; };
  // This must be a reference: the node and the edge are appended to the plan itself, and a copy of
  // the lane would leave the plan without them.
  Json& lane = plan["lanes"][0];
  lane["nodes"].push_back(node("agg", "aggregate",
                               {{"props", {{"group_by", "g"}}},
                                {"config", {{"functions", Json::array({fn("count"), fn("sum"), fn("avg"), fn("min"), fn("max")})}}}}));
  lane["edges"].push_back(edge_between("e2", "calc", "output", "agg", "input"));
  return plan;
}

// CSV rows carry the columns as fields; a JSON Lines row carries its document as "content".
Json file_plan(const std::string& path, const char* format) {
  const bool csv = std::string(format) == "csv";
  // Hides the difference between the formats, so both plans compute the same key from the same
  // data; row 1 gives "Milan-1" either way.
  auto column = [csv](const char* name) {
    return csv ? field(name) : Json::array({"FieldAccess", field("content"), name});
  };
  Json fields = Json::array({
      Json{{"name", "key"}, {"expr", Json::array({"FunctionCall", "concat", Json::array({column("city"), lit("-"), column("id")})})}},
  });
  return two_node_plan(node("read", "source_file", {{"props", {{"format", format}, {"path", path}}}}), std::move(fields));
}

// Rows of about 45 bytes: id, name, city, amount, flag.
void write_rows_file(const std::string& path, std::int64_t rows, bool json_lines) {
  static const char* cities[] = {"Rome", "Milan", "Turin", "Naples", "Genoa", "Bari", "Parma", "Pisa"};
  std::FILE* f = std::fopen(path.c_str(), "w");
  // Only CSV needs a header, since each JSON line names its own fields.
  if (!json_lines) std::fputs("id,name,city,amount,flag\n", f);
  // Every value follows from i, so the content is the same on each run. Row 1234 is customer 1234,
  // Turin, 1234.34, false, as 1234 mod 8 picks the third city.
  for (std::int64_t i = 0; i < rows; ++i) {
    const char* city = cities[i % 8];
    if (json_lines) {
      std::fprintf(f, "{\"id\":%lld,\"name\":\"customer %lld\",\"city\":\"%s\",\"amount\":%lld.%02lld,\"flag\":%s}\n",
                   static_cast<long long>(i), static_cast<long long>(i), city, static_cast<long long>(i % 10000),
                   static_cast<long long>(i % 100), i % 2 ? "true" : "false");
    } else {
      std::fprintf(f, "%lld,customer %lld,%s,%lld.%02lld,%s\n", static_cast<long long>(i), static_cast<long long>(i), city,
                   static_cast<long long>(i % 10000), static_cast<long long>(i % 100), i % 2 ? "true" : "false");
    }
  }
  // Closing flushes the last buffered rows, which has to happen before the runner, a separate
  // process, opens the file.
  std::fclose(f);
}

// Any input file the plan names must be complete before this call. rows only scales the reported
// rate; it does not change what the plan does.
void run_plan(benchmark::State& state, TempDir& dir, const Json& plan, std::int64_t rows) {
  // A new key is made for each call. Its entry goes into the trust store under the directory that
  // the runner later gets as HOME, and the same key signs the artifact, so the two must stay
  // paired.
  admission::SigningKey key = admission::generate_signing_key();
  dir.write("home/.velmora/trust-store.json",
            json::to_indented(admission::trust_store_document({admission::trust_entry(key, "bench")})));
  Json manifest = {{"engineVersionRange", ">=0.9.0 <1.0.0"}, {"studioVersion", "0.9.1"}, {"planName", "throughput"},
                   {"createdAt", "2026-12-14T12:00:00+00:00"}, {"logLevel", "essenziale"}};
  std::string artifact = dir.write("throughput.velart", json::to_indented(admission::make_signed_artifact(key, plan, manifest)));
  // Key, trust store and artifact are reused by all iterations; only the process is started anew.
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = run_runner({{artifact}, {{"HOME", dir.str() + "/home"}, {"VELMORA_RUNS_DIR", dir.str() + "/runs"}}, "", dir.str()});
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r.exit_code != 0) {
      // Keeps the last 2000 characters of the error output: 5000 characters are cut from position
      // 3000, and 1500 are kept whole.
      state.SkipWithError(("run failed: " + r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0)).c_str());
      return;
    }
    // The benchmarks are registered with UseManualTime, so this value is the one reported, and
    // each iteration that succeeds has to set it.
    state.SetIterationTime(seconds);
    // Counters are overwritten, not summed. With one iteration per benchmark they describe that
    // single run.
    state.counters["rows_per_s"] = static_cast<double>(rows) / seconds;
    state.counters["peak_rss_MiB"] = static_cast<double>(r.peak_rss_kb) / 1024.0;
  }
}

// right file -> input_right, left file -> input_left of an inner join on id; output drained.
Json join_plan(const std::string& right_path, const std::string& left_path) {
  Json nodes = Json::array({node("right", "source_file", {{"props", {{"format", "csv"}, {"path", right_path}}}}),
                            node("left", "source_file", {{"props", {{"format", "csv"}, {"path", left_path}}}}),
                            node("j", "join", {{"props", {{"leftKey", "id"}, {"rightKey", "id"}}}})});
  // Both files leave by "output" and enter the same join, so the target port alone decides which
  // side a file is on.
  auto edge = [](const char* id, const char* from, const char* port) {
    return Json{{"edge_id", id}, {"source_node", from}, {"source_handle", "output"}, {"target_node", "j"}, {"target_handle", port}};
  };
  Json lane = {{"lane_id", "l1"}, {"label", "l1"}, {"variables", Json::object()}, {"nodes", nodes},
               {"edges", Json::array({edge("e1", "right", "input_right"), edge("e2", "left", "input_left")})}};
  return Json{{"run_id", "throughput"}, {"lanes", Json::array({lane})}, {"bridges", Json::array()}};
}

// Ids count from 0 in both files, so the 1000 left rows match the first 1000 right rows and the
// output stays at 1000 rows however large the right side is. The reported rate counts right rows
// only.
void BM_JoinRightSide(benchmark::State& state) {
  TempDir dir;
  std::string right = dir.str() + "/right.csv";
  std::string left = dir.str() + "/left.csv";
  write_rows_file(right, state.range(0), false);
  write_rows_file(left, 1000, false);
  run_plan(state, dir, join_plan(right, left), state.range(0));
}
// One iteration is a whole process run over the full input, so the count is fixed at one instead
// of being left to the library to choose.
BENCHMARK(BM_JoinRightSide)->Arg(1'000'000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// gen -> "dq" (ten rules) -> drained; refgen -> "refcalc" (adds m = n * 10) -> "mat"
// (publishes "ref" keyed by n).
Json data_quality_plan(std::int64_t rows) {
  auto rule = [](const char* id, const char* dimension, const char* check, Json extra) {
    Json r = {{"id", id}, {"field", "n"}, {"dimension", dimension}, {"check_type", check}};
    // Extra keys are merged last and would replace a basic key of the same name, so a rule could
    // check a field other than n this way.
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
  };
  // The rules are chosen so that some values pass and others fail. Taken alone, r4 rejects n above
  // 900,000, r7 rejects six digits or more (99,999 passes, 100,000 is to be replaced by 0), and r8
  // rejects three single values.
  Json rules = Json::array({
      rule("r1", "completeness", "not_null", Json::object()),
      rule("r2", "completeness", "not_empty", Json::object()),
      rule("r3", "conformity", "is_numeric", Json::object()),
      rule("r4", "accuracy", "range", {{"min", "0"}, {"max", "900000"}}),
      rule("r5", "conformity", "pattern", {{"pattern", "^[0-9]+$"}}),
      rule("r6", "conformity", "min_length", {{"min", "1"}}),
      rule("r7", "conformity", "max_length", {{"max", "5"}, {"repair", "set_default"}, {"repair_default", "0"}}),
      rule("r8", "consistency", "not_in_list", {{"list", "13, 17, 4242"}}),
      rule("r9", "consistency", "referential", {{"mat_name", "ref"}, {"ref_field", "n"}}),
      rule("r10", "consistency", "referential", {{"mat_name", "ref"}, {"ref_field", "m"}}),
  });
  // With m = n * 10, r10 finds only multiples of ten: 120 is the m of reference row 12, while 123
  // has no match.
  Json m_field = Json::array({Json{{"name", "m"}, {"expr", Json::array({"BinaryOp", "Mul", field("n"), lit(10)})}}});
  Json nodes = Json::array({
      node("gen", "script", {{"props", {{"sourceMode", "genera"}, {"body", generator_body(rows)}}}}),
      node("dq", "data_quality", {{"config", {{"rules", std::move(rules)}}}}),
      node("refgen", "script", {{"props", {{"sourceMode", "genera"}, {"body", generator_body(100'000)}}}}),
      node("refcalc", "transform", {{"config", {{"mode", "add"}, {"fields", std::move(m_field)}}}}),
      node("mat", "materialize", {{"props", {{"matName", "ref"}, {"matMode", "buffer"}, {"keyField", "n"}}}}),
  });
  // No edge links the reference chain to "dq". The rules reach the dataset by name, so "ref" has
  // to be the same in mat_name, in matName and in the lane's datasets entry, which ties it to node
  // "mat".
  Json edges = Json::array({edge_between("e1", "gen", "output", "dq", "input"),
                            edge_between("e2", "refgen", "output", "refcalc", "input"),
                            edge_between("e3", "refcalc", "output", "mat", "input")});
  Json lane = {{"lane_id", "l1"}, {"label", "l1"}, {"variables", Json::object()}, {"nodes", nodes}, {"edges", edges},
               {"datasets", Json::array({{{"name", "ref"}, {"node_id", "mat"}}})}};
  return Json{{"run_id", "throughput"}, {"lanes", Json::array({lane})}, {"bridges", Json::array()}};
}

// The rate counts the checked rows; the 100,000 reference rows are built within the measured time
// but are not in the count.
void BM_DataQualityThroughput(benchmark::State& state) {
  TempDir dir;
  run_plan(state, dir, data_quality_plan(state.range(0)), state.range(0));
}
BENCHMARK(BM_DataQualityThroughput)->Arg(1'000'000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_EngineThroughput(benchmark::State& state) {
  TempDir dir;
  run_plan(state, dir, generator_plan(state.range(0)), state.range(0));
}
BENCHMARK(BM_EngineThroughput)->Arg(1'000'000)->Arg(10'000'000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_AggregateThroughput(benchmark::State& state) {
  TempDir dir;
  run_plan(state, dir, aggregate_plan(state.range(0)), state.range(0));
}
BENCHMARK(BM_AggregateThroughput)->Arg(1'000'000)->Arg(10'000'000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CsvThroughput(benchmark::State& state) {
  TempDir dir;
  std::string path = dir.str() + "/rows.csv";
  // Written before run_plan, so generating the file is not part of the measured time; reading and
  // parsing it is.
  write_rows_file(path, state.range(0), false);
  run_plan(state, dir, file_plan(path, "csv"), state.range(0));
}
BENCHMARK(BM_CsvThroughput)->Arg(1'000'000)->Arg(5'000'000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_JsonLinesThroughput(benchmark::State& state) {
  TempDir dir;
  std::string path = dir.str() + "/rows.jsonl";
  write_rows_file(path, state.range(0), true);
  run_plan(state, dir, file_plan(path, "jsonl"), state.range(0));
}
BENCHMARK(BM_JsonLinesThroughput)->Arg(1'000'000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Only rows of the main generator are counted, not the 10,000 of the lookup.
void BM_RowTransformsThroughput(benchmark::State& state) {
  TempDir dir;
  run_plan(state, dir, row_transforms_plan(state.range(0)), state.range(0));
}
BENCHMARK(BM_RowTransformsThroughput)->Arg(1'000'000)->Arg(10'000'000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// gen -> "ser" (json_serializer, flat: one document {"data":[...]} of every row) -> "parse"
// (json_parser: one row per element, two typed fields) -> "calc" (transform), drained.
Json json_documents_plan(std::int64_t rows) {
  // The path picks each element of the data array, and the field paths n and label are relative to
  // that element. The flow id "rows" is also the name of the output port that edge e4 uses.
  Json parser_config = {{"sourceField", "content"},
                        {"flows", Json::array({{{"id", "rows"}, {"jsonPath", "$.data[*]"}, {"isArray", true},
                                                {"fields", Json::array({{{"name", "n"}, {"jsonPath", "n"}, {"type", "integer"}},
                                                                        {{"name", "label"}, {"jsonPath", "label"}, {"type", "string"}}})}}})}};
  // Gives each element a text next to its number, such as n = 7 with "row 7", so the parser has
  // one field of each type to extract.
  Json label = Json::array({Json{{"name", "label"}, {"expr", Json::array({"FunctionCall", "concat", Json::array({lit("row "), field("n")})})}}});
  // "calc" adds no fields; it is there as the transform that ends the lane, as in the other plans.
  Json nodes = Json::array({
      node("gen", "script", {{"props", {{"sourceMode", "genera"}, {"body", generator_body(rows)}}}}),
      node("name", "transform", {{"config", {{"mode", "add"}, {"fields", label}}}}),
      node("ser", "json_serializer", {{"config", Json::object()}}),
      node("parse", "json_parser", {{"config", std::move(parser_config)}}),
      node("calc", "transform", {{"config", {{"mode", "add"}, {"fields", Json::array()}}}}),
  });
  Json edges = Json::array({edge_between("e1", "gen", "output", "name", "input"),
                            edge_between("e2", "name", "output", "ser", "input"),
                            edge_between("e3", "ser", "output", "parse", "input"),
                            edge_between("e4", "parse", "rows", "calc", "input")});
  Json lane = {{"lane_id", "l1"}, {"label", "l1"}, {"variables", Json::object()}, {"nodes", nodes}, {"edges", edges}};
  return Json{{"run_id", "throughput"}, {"lanes", Json::array({lane})}, {"bridges", Json::array()}};
}

// The rate counts generated rows, although a single document passes between serializer and parser.
// As that document holds all of them, its size is part of the peak memory reported.
void BM_JsonDocumentsThroughput(benchmark::State& state) {
  TempDir dir;
  run_plan(state, dir, json_documents_plan(state.range(0)), state.range(0));
}
BENCHMARK(BM_JsonDocumentsThroughput)->Arg(1'000'000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora::test

BENCHMARK_MAIN();
