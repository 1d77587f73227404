// Evaluations per second of a typical mapping expression over 1M rows of one schema:
// field arithmetic plus a text function, compiled once and evaluated per row, and the same
// tree through the interpreter for comparison.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "expr/compiled_expr.h"
#include "expr/evaluator.h"
#include "expr/expr_node_reader.h"
#include "base/json.h"
#include "plan/row.h"

namespace {

using namespace velmora;

// Parses one of two JSON expression trees, lowers it, then times a pass over a shared table of
// rows, either with the lowered form or by walking the tree. The table is built once on first use
// and then only read, so the benchmarks see the same data. Parsing, lowering and building the
// table all happen before the timed loop and do not count.
constexpr int kRows = 1'000'000;

// concat(upper(name), ":", qty * price + 10)
constexpr std::string_view kMapping = R"(
  {"kind": "FunctionCall", "name": "concat", "args": [
    {"kind": "FunctionCall", "name": "upper", "args": [{"kind": "DirectFieldRef", "field": "name"}]},
    {"kind": "Literal", "value": ":"},
    {"kind": "BinaryOp", "op": "Add",
     "left": {"kind": "BinaryOp", "op": "Mul",
              "left": {"kind": "DirectFieldRef", "field": "qty"},
              "right": {"kind": "DirectFieldRef", "field": "price"}},
     "right": {"kind": "Literal", "value": 10}}]})";

// qty * price > 100 and name != "x"
constexpr std::string_view kCondition = R"(
  ["BinaryOp", "And",
   ["BinaryOp", "Gt", ["BinaryOp", "Mul", ["DirectFieldRef", "qty"], ["DirectFieldRef", "price"]], ["Literal", 100]],
   ["BinaryOp", "Ne", ["FieldRef", "row", "name"], ["Literal", "x"]]])";

// The pair of qty (0 to 16) and price (0 to 15 in steps of 1.25) repeats every 17 * 13 = 221 rows.
// Row 0 gives a product of 0 and fails the > 100 test; row 220 gives 16 * 15 = 240 and passes.
const std::vector<velmora::plan::Row>& rows() {
  static const std::vector<velmora::plan::Row> all = [] {
    std::vector<velmora::plan::Row> out;
    out.reserve(kRows);
    for (int i = 0; i < kRows; ++i) {
      velmora::plan::Row row = velmora::plan::new_empty_row();
      velmora::plan::set_row_field(row, "id", velmora::plan::Value::integer(i));
      velmora::plan::set_row_field(row, "name", velmora::plan::Value::string("customer " + std::to_string(i % 1000)));
      velmora::plan::set_row_field(row, "qty", velmora::plan::Value::integer(i % 17));
      velmora::plan::set_row_field(row, "price", velmora::plan::Value::floating(1.25 * (i % 13)));
      out.push_back(std::move(row));
    }
    return out;
  }();
  return all;
}

// Both parse results are dereferenced unchecked, so text must be valid JSON and a valid tree. The
// node is returned by value because those results are temporaries.
expr::ExprNode tree(std::string_view text) { return *expr::parse_expr_node(*json::parse(text)); }

// compiled: evaluate the lowered form; otherwise walk the plan tree each time.
void run(benchmark::State& state, std::string_view text, bool compiled) {
  const auto& all = rows();
  const expr::ExprNode node = tree(text);
  const expr::CompiledExpr lowered = expr::compile_expr(node);
  for (auto _ : state) {
    for (const velmora::plan::Row& row : all) {
      // A fresh context per row is part of the time on both paths. The name "row" must match the
      // input named by the FieldRef in kCondition.
      expr::EvalContext ctx;
      ctx.add_input("row", row);
      velmora::plan::Value v = compiled ? expr::eval_compiled_owned(lowered, ctx) : expr::eval_expr_node(node, ctx);
      benchmark::DoNotOptimize(v);
    }
  }
  // One iteration covers the whole table, hence the factor.
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_MappingCompiled(benchmark::State& state) { run(state, kMapping, true); }
void BM_MappingInterpreted(benchmark::State& state) { run(state, kMapping, false); }
void BM_ConditionCompiled(benchmark::State& state) { run(state, kCondition, true); }

BENCHMARK(BM_MappingCompiled)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MappingInterpreted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConditionCompiled)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
