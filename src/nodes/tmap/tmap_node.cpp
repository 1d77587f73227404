#include "nodes/tmap/tmap_node.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <variant>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/diagnostics.h"
#include "engine/node_kit.h"
#include "expr/compiled_expr.h"
#include "expr/eval_context.h"
#include "expr/evaluator.h"
#include "expr/operators.h"
#include "expr/sequence_hook.h"
#include "nodes/tmap/tmap_lookup.h"
#include "nodes/tmap/tmap_rows.h"
#include "nodes/tmap/tmap_settings.h"
#include "plan/name_map.h"
#include "plan/node_spec.h"

namespace velmora::nodes::tmap {

using namespace engine;
namespace {

constexpr std::uint64_t kProgressEveryRows = 500;
// Rows held for the outputs before they are sent, whatever the input does: the lane's batch,
// since every batch handed over may wake the receiving task.
constexpr std::size_t kFlushAtRows = kRowBatch;
constexpr std::string_view kCurrentScope = "__current__";
constexpr std::string_view kMainScope = "main";

// Whether evaluating the expression only reads (rows, variables, constants): no function is
// called, so it gives the same value whenever it is evaluated, and evaluating it earlier
// changes nothing else.
bool key_reads_only(const expr::CompiledExpr& e) {
  return std::visit(
      [](const auto& n) -> bool {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, expr::ConstExpr> || std::is_same_v<T, expr::FieldRefExpr> ||
                      std::is_same_v<T, expr::DirectFieldRefExpr> || std::is_same_v<T, expr::VarConstExpr>) {
          return true;
        } else if constexpr (std::is_same_v<T, expr::BinaryExpr> || std::is_same_v<T, expr::AndExpr> ||
                             std::is_same_v<T, expr::OrExpr>) {
          return key_reads_only(*n.left) && key_reads_only(*n.right);
        } else if constexpr (std::is_same_v<T, expr::NotExpr> || std::is_same_v<T, expr::NegExpr> ||
                             std::is_same_v<T, expr::IsNullExpr> || std::is_same_v<T, expr::IsNotNullExpr>) {
          return key_reads_only(*n.operand);
        } else if constexpr (std::is_same_v<T, expr::CoalesceExpr>) {
          for (const expr::CompiledExpr& a : n.args) {
            if (!key_reads_only(a)) return false;
          }
          return true;
        } else {
          return false;
        }
      },
      e.node);
}

struct LoadedLookup {
  const TMapLookupPlan* plan;
  std::vector<expr::CompiledExpr> src_keys;  // main side, one per join pair
  std::vector<expr::CompiledExpr> dst_keys;  // lookup side, one per join pair
  // The one main key part, when it is an operator over two plain operands.
  std::optional<IntOperands> int_key;
  // It reads constants and plain names only: in the context of a main key, whose inputs are
  // all the main row, it reads the main row alone.
  bool int_key_reads_main = false;
  // Rows by key text, in arrival order. Filled before the first main row, then only read:
  // combinations point into it.
  LookupTable table;
};

// The ordered combinations of one main row, kept flat so that matching allocates nothing
// once the buffers have grown: combination c is entries[spans[c].first, + spans[c].second).
struct Combinations {
  std::vector<ScopeEntry> entries;  // the first `used` are the combinations'; it only grows
  std::size_t used = 0;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  void reset_to_one_empty() {
    used = 0;
    spans.clear();
    spans.emplace_back(0, 0);
  }
  void clear() {
    used = 0;
    spans.clear();
  }
  // A copy of `from` followed by `extra` entries.
  void add(std::span<const ScopeEntry> from, std::initializer_list<ScopeEntry> extra) {
    const std::size_t start = used, n = from.size() + extra.size();
    if (entries.size() < start + n) entries.resize(std::max(start + n, 2 * entries.size()));
    // Entry by entry: a combination holds a few, too few for a call to a copying routine.
    ScopeEntry* out = entries.data() + start;
    for (const ScopeEntry& e : from) *out++ = e;
    for (const ScopeEntry& e : extra) *out++ = e;
    used = start + n;
    spans.emplace_back(start, n);
  }
  std::span<const ScopeEntry> at(std::size_t c) const {
    return {entries.data() + spans[c].first, spans[c].second};
  }
};

struct Output {
  PortSender sender;
  std::unique_ptr<RowBatchWriter> writer;
  std::uint64_t sent = 0;
};

// The state of one run of the body; coroutines below take it by pointer.
struct TMapRun {
  TMapRun(NodeContext c, TMapPlan p) : ctx(std::move(c)), plan(std::move(p)), rows(plan) {}

  NodeContext ctx;
  const TMapPlan plan;
  TMapRowBuilder rows;
  expr::Variables variables;
  std::vector<LoadedLookup> lookups;
  std::vector<Output> outputs;
  std::vector<char> offered;  // per output: whether combinations go to it (all but the rejected one)
  std::optional<std::size_t> rejected_output;
  monitor::NodeStats stats;
  NodeClock::time_point start;

  std::string key;  // reused for every key text

  // The first lookup that matches by key always starts from the one empty combination, so its
  // main key depends on the main row alone. When that key only reads, the keys of a whole
  // batch are computed and looked for before the batch is processed, their memory loading
  // side by side instead of one miss after the other.
  std::optional<std::size_t> batch_lookup;
  bool only_batch_lookup = false;  // it is the plan's one lookup
  struct BatchKey {
    std::int64_t integer;
    std::size_t text_begin;
    std::size_t text_size;
    bool is_integer;
  };
  std::vector<BatchKey> batch_keys;
  std::string batch_text;
  std::vector<std::span<const plan::Row>> batch_found;  // per row of the batch; empty: not prepared
  expr::EvalContext batch_key_context;                  // no inputs before the first batch
  Combinations current;
  Combinations next;
  std::size_t held = 0;             // rows held by the writers

  // Appends the key parts of `exprs` to `key`, joined by "|" (no escaping).
  void render_key(const std::vector<expr::CompiledExpr>& exprs, const expr::EvalContext& c) {
    key.clear();
    for (std::size_t i = 0; i < exprs.size(); ++i) {
      if (i) key += '|';
      expr::EvalResult v = expr::eval_compiled_expr(exprs[i], c);
      plan::append_value_text(*v, key);
    }
  }

  // The context of a main key: the main row (also as "main") and the combination's entries.
  expr::EvalContext key_context(const plan::Row& main, std::span<const ScopeEntry> combo) const {
    expr::EvalContext ec(&variables, std::string_view(plan.main_input_id));
    ec.add_input(kMainScope, main);
    ec.add_input(plan.main_input_id, main);
    for (const ScopeEntry& e : combo) ec.add_input(e.name, *e.row);
    return ec;
  }

  // The main key of the lookup in `c`. A key of one part that is an Int is given as that
  // integer (looked for with find_integer, which finds what its text would find); any other
  // key is left in `key` as its text.
  std::optional<std::int64_t> main_key(const LoadedLookup& lookup, const expr::EvalContext& c) {
    if (lookup.src_keys.size() == 1) {
      std::int64_t a = 0, b = 0;
      if (lookup.int_key && lookup.int_key->read(c, a, b)) {
        return single_key(expr::int_binary_op(lookup.int_key->op(), a, b));
      }
      return single_key(*expr::eval_compiled_expr(lookup.src_keys.front(), c));
    }
    render_key(lookup.src_keys, c);
    return std::nullopt;
  }
  // The key of one part: an Int as itself, any other value as its text in `key`.
  std::optional<std::int64_t> single_key(const plan::Value& v) {
    if (v.kind() == plan::ValueKind::Int) return v.as_int();
    key.clear();
    plan::append_value_text(v, key);
    return std::nullopt;
  }

  std::span<const plan::Row> find_rows(const LoadedLookup& lookup, const expr::EvalContext& c) {
    const std::optional<std::int64_t> integer = main_key(lookup, c);
    return integer ? lookup.table.find_integer(*integer) : lookup.table.find(key);
  }

  void prepare_batch(std::span<const plan::Row> batch);

  void hold(std::size_t output, plan::Row&& row) {
    if (outputs[output].writer->push(std::move(row))) ++held;
  }

  void match(const plan::Row& main, std::size_t batch_index);
  void produce(const plan::Row& main);
  // The output rows of one combination of the main row.
  void produce_combination(const plan::Row& main, std::span<const ScopeEntry> combo);
  // process() when the plan's one lookup is the one matched per batch: the combinations are
  // the rows found (or none), made on the stack instead of through the combination lists.
  bool process_found(const plan::Row& main, std::span<const plan::Row> found);
  void reject(const plan::Row& main);
  // Processes the main row at `batch_index` of the batch last prepared; false when an inner
  // lookup rejected it.
  bool process(const plan::Row& main, std::size_t batch_index);
};

void TMapRun::prepare_batch(std::span<const plan::Row> batch) {
  batch_found.clear();
  // The main rows' values were written on another thread: asked for all at once, they arrive
  // together.
  for (const plan::Row& main : batch) __builtin_prefetch(main.values.data());
  if (!batch_lookup) return;
  const LoadedLookup& lookup = lookups[*batch_lookup];
  batch_keys.clear();
  batch_text.clear();
  for (const plan::Row& main : batch) {
    std::optional<std::int64_t> integer;
    std::int64_t a = 0, b = 0;
    if (lookup.int_key_reads_main && lookup.int_key->read_row(main, a, b)) {
      integer = single_key(expr::int_binary_op(lookup.int_key->op(), a, b));
    } else {
      // One context for every main key: only its rows change ("main" and the main scope).
      if (batch_key_context.input_count() == 0) {
        batch_key_context = key_context(main, {});
        batch_key_context.fix_layout();
      } else {
        batch_key_context.rebind_input(0, main);
        batch_key_context.rebind_input(1, main);
      }
      integer = main_key(lookup, batch_key_context);
    }
    if (integer) {
      batch_keys.push_back(BatchKey{*integer, 0, 0, true});
      lookup.table.prefetch_integer(*integer);
    } else {
      batch_keys.push_back(BatchKey{0, batch_text.size(), key.size(), false});
      batch_text += key;
      lookup.table.prefetch(key);
    }
  }
  for (const BatchKey& k : batch_keys) {
    std::span<const plan::Row> found =
        k.is_integer ? lookup.table.find_integer(k.integer)
                     : lookup.table.find(std::string_view(batch_text).substr(k.text_begin, k.text_size));
    if (!found.empty()) __builtin_prefetch(found.data());
    batch_found.push_back(found);
  }
  // The values of the rows found, which the output fields read next.
  for (std::span<const plan::Row> found : batch_found) {
    if (!found.empty()) __builtin_prefetch(found.front().values.data());
  }
}

void TMapRun::match(const plan::Row& main, std::size_t batch_index) {
  current.reset_to_one_empty();
  for (std::size_t l = 0; l < lookups.size(); ++l) {
    const LoadedLookup& lookup = lookups[l];
    if (lookup.src_keys.empty()) continue;
    const TMapLookupPlan& lp = *lookup.plan;
    next.clear();
    for (std::size_t c = 0; c < current.spans.size(); ++c) {
      std::span<const ScopeEntry> combo = current.at(c);
      std::span<const plan::Row> found;
      if (l == batch_lookup && batch_index < batch_found.size()) {
        found = batch_found[batch_index];
      } else {
        // A later lookup's key may use the rows earlier lookups matched.
        found = find_rows(lookup, key_context(main, combo));
      }
      if (!found.empty()) {
        if (lp.join_type == TMapJoinType::first) {
          const plan::Row* r = &found.front();
          next.add(combo, {{lp.input_id, r}, {lp.label, r}});
        } else {
          for (const plan::Row& r : found) next.add(combo, {{lp.input_id, &r}, {lp.label, &r}});
        }
      } else if (lp.join_type != TMapJoinType::inner) {
        next.add(combo, {});
      }
    }
    std::swap(current, next);
    if (current.spans.empty()) return;
  }
}

void TMapRun::produce_combination(const plan::Row& main, std::span<const ScopeEntry> combo) {
  expr::EvalContext& ec = rows.bind_context(main, combo, variables);
  rows.eval_transforms(ec);
  for (std::size_t o = 0; o < outputs.size(); ++o) {
    if (!offered[o] || !rows.passes_filter(o, ec)) continue;
    hold(o, rows.build_output_row(o, ec));
  }
}

void TMapRun::produce(const plan::Row& main) {
  rows.start_main_row();
  for (std::size_t c = 0; c < current.spans.size(); ++c) produce_combination(main, current.at(c));
}

bool TMapRun::process_found(const plan::Row& main, std::span<const plan::Row> found) {
  const TMapLookupPlan& lp = *lookups.front().plan;
  if (found.empty()) {
    if (lp.join_type == TMapJoinType::inner) {
      reject(main);
      return false;
    }
    rows.start_main_row();
    produce_combination(main, {});
    return true;
  }
  if (lp.join_type == TMapJoinType::first) found = found.first(1);
  rows.start_main_row();
  for (const plan::Row& r : found) {
    const std::array<ScopeEntry, 2> combo{{{lp.input_id, &r}, {lp.label, &r}}};
    produce_combination(main, combo);
  }
  return true;
}

void TMapRun::reject(const plan::Row& main) {
  ++stats.rows_rejected;
  if (!rejected_output) return;
  // Built from the main row alone, whatever the output's filter says.
  rows.start_main_row();
  expr::EvalContext& ec = rows.bind_context(main, {}, variables);
  rows.eval_transforms(ec);
  hold(*rejected_output, rows.build_output_row(*rejected_output, ec));
}

bool TMapRun::process(const plan::Row& main, std::size_t batch_index) {
  if (only_batch_lookup && batch_index < batch_found.size()) return process_found(main, batch_found[batch_index]);
  match(main, batch_index);
  if (current.spans.empty()) {
    reject(main);
    return false;
  }
  produce(main);
  return true;
}

asio::awaitable<void> flush_outputs(TMapRun* run) {
  for (Output& out : run->outputs) {
    if (out.writer->held() == 0) continue;
    const std::uint64_t before = out.writer->delivered();
    // A closed downstream drops the batch uncounted; the other outputs go on.
    (void)co_await out.writer->flush();
    const std::uint64_t sent = out.writer->delivered() - before;
    out.sent += sent;
    run->stats.rows_out += sent;
  }
  run->held = 0;
}

asio::awaitable<void> load_lookup(TMapRun* run, LoadedLookup* lookup, PortReceiver receiver) {
  const TMapLookupPlan& lp = *lookup->plan;
  RowBatchReader input(receiver);
  std::uint64_t received = 0;
  while (co_await input.next()) {
    expr::SequenceHookScope hook(run->ctx.counters.get());
    for (plan::Row& row : input.rows()) {
      ++received;
      run->key.clear();
      if (!lookup->dst_keys.empty()) {
        expr::EvalContext ec(&run->variables);
        ec.add_input(kCurrentScope, row);
        ec.add_input(lp.input_id, row);
        ec.add_input(lp.label, row);
        run->render_key(lookup->dst_keys, ec);
      }
      lookup->table.add(run->key, std::move(row));
    }
  }
  lookup->table.seal();
  diag::stderr_line(fmt::format("[tmap] lookup '{}' loaded: {} rows, {} keys", lp.label, received,
                                lookup->table.key_count()));
}

// The port of each plan entry is the one wired under its name (the n-th entry of a name gets
// the n-th port wired under it), never the one at the same position: the wiring's list and the
// plan's may differ in length and order.
template <class Port>
std::vector<std::optional<Port>> ports_by_name(const std::vector<std::string>& plan_names,
                                               const std::vector<std::string>& wired_names,
                                               std::vector<Port>& wired_ports) {
  std::vector<std::optional<Port>> out(plan_names.size());
  std::vector<bool> used(wired_ports.size(), false);
  const std::size_t n = std::min(wired_names.size(), wired_ports.size());
  for (std::size_t i = 0; i < plan_names.size(); ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      if (used[j] || wired_names[j] != plan_names[i]) continue;
      used[j] = true;
      out[i] = std::move(wired_ports[j]);
      break;
    }
  }
  return out;
}

}  // namespace

asio::awaitable<Result<monitor::NodeStats>> run_tmap(NodeContext ctx, NodePorts ports) {
  const std::string node_id = ctx.node_id();
  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return make_error(fmt::format("tmap {}: {}", node_id, spec.error()));
  auto read = read_tmap_settings(*spec);
  if (!read) co_return make_error(fmt::format("tmap {}: invalid config: {}", node_id, read.error()));

  auto run = std::make_unique<TMapRun>(std::move(ctx), std::move(*read));
  const TMapPlan& plan = run->plan;
  for (const TMapLookupPlan& lp : plan.lookups) {
    LoadedLookup lookup{&lp, {}, {}, std::nullopt, false, {}};
    for (const TMapJoinPairPlan& pair : lp.join_pairs) {
      lookup.src_keys.push_back(expr::compile_expr(pair.src_key_expr));
      lookup.dst_keys.push_back(pair.dst_key_expr ? expr::compile_expr(*pair.dst_key_expr)
                                                  : expr::compile_expr(expr::DirectFieldRefNode{pair.dst_field}));
    }
    run->lookups.push_back(std::move(lookup));
  }
  // Once the lookups stay where they are: the operands point into their keys.
  for (LoadedLookup& lookup : run->lookups) {
    if (lookup.src_keys.size() == 1) lookup.int_key = IntOperands::of(lookup.src_keys.front());
    lookup.int_key_reads_main = lookup.int_key && lookup.int_key->reads_one_row();
  }
  for (std::size_t l = 0; l < run->lookups.size(); ++l) {
    const std::vector<expr::CompiledExpr>& keys = run->lookups[l].src_keys;
    if (keys.empty()) continue;
    if (std::all_of(keys.begin(), keys.end(), [](const expr::CompiledExpr& k) { return key_reads_only(k); })) {
      run->batch_lookup = l;
    }
    break;
  }
  run->only_batch_lookup = run->lookups.size() == 1 && run->batch_lookup == 0;
  plan::report_unused_props(*spec, "tmap", node_id);
  run->start = NodeClock::now();
  // Expressions see the variables as they were when the node started.
  run->variables = std::move(run->ctx.variables);

  std::vector<std::string> lookup_ids;
  for (const TMapLookupPlan& lp : plan.lookups) lookup_ids.push_back(lp.input_id);
  auto lookup_ports = ports_by_name(lookup_ids, list_lookup_input_ids(spec->config()), ports.lookup_inputs);
  std::vector<std::string> output_ids;
  for (const TMapOutputPlan& o : plan.outputs) output_ids.push_back(o.output_id);
  auto output_ports = ports_by_name(output_ids, list_output_ids(spec->config()), ports.output_list);
  run->outputs.resize(plan.outputs.size());
  for (std::size_t o = 0; o < plan.outputs.size(); ++o) {
    Output& out = run->outputs[o];
    // Rows for an output without an edge are discarded, and count as sent.
    out.sender = output_ports[o] ? std::move(*output_ports[o]) : spawn_drain_channel<plan::Row>();
    out.writer = std::make_unique<RowBatchWriter>(out.sender, kFlushAtRows);
    const bool rejected = plan.outputs[o].output_id == kRejectedOutputId;
    run->offered.push_back(!rejected);
    if (!run->rejected_output && rejected) run->rejected_output = o;
  }

  for (std::size_t i = 0; i < run->lookups.size(); ++i) {
    PortReceiver receiver;
    if (lookup_ports[i]) {
      receiver = std::move(*lookup_ports[i]);
    } else {
      // An unconnected lookup reads as a flow that has already ended.
      auto [sender, ended] = PortChannel::create(placeholder_capacity);
      receiver = std::move(ended);
    }
    co_await load_lookup(run.get(), &run->lookups[i], std::move(receiver));
  }

  RowBatchReader input(*ports.main_input);
  for (;;) {
    // Rows leave in groups while the input is busy and at once when it is idle.
    if (run->held > 0 && (run->held >= kFlushAtRows || input.port().queued() == 0)) co_await flush_outputs(run.get());
    if (!co_await input.next()) break;
    run->prepare_batch(input.rows());
    const std::size_t batch = input.rows().size();
    for (std::size_t r = 0; r < batch;) {
      {
        // Counters drawn by "lane." transforms and by expressions are this node's: installed
        // once for the rows up to the next wait, which may resume on another thread.
        expr::SequenceHookScope hook(run->ctx.counters.get());
        for (; r < batch && run->held < kFlushAtRows; ++r) {
          plan::Row& main = input.rows()[r];
          ++run->stats.rows_in;
          const bool kept = run->process(main, r);
          run->rows.recycle(std::move(main.values));
          if (kept && run->stats.rows_in % kProgressEveryRows == 0) {
            monitor::emit_node_progress(run->ctx.source, run->stats.rows_in, run->stats.rows_out,
                                        run->stats.rows_rejected, rows_per_second(run->stats.rows_in, run->start));
          }
        }
      }
      if (run->held >= kFlushAtRows) co_await flush_outputs(run.get());
    }
  }
  co_await flush_outputs(run.get());

  for (const auto& [key, failure] : run->rows.conversion_failures()) {
    monitor::emit_node_log(run->ctx.source, run->ctx.label(), "warn", 0,
                           fmt::format("field '{}': {} value(s) could not be converted to {} and were kept as they are",
                                       key, failure.count, failure.type),
                           "panel");
  }
  std::map<std::string, std::uint64_t> counts;
  for (std::size_t o = 0; o < run->outputs.size(); ++o) {
    if (run->outputs[o].sent > 0) counts[plan.outputs[o].output_id] += run->outputs[o].sent;
  }
  monitor::emit_node_output_stats(run->ctx.source, std::move(counts));
  run->stats.elapsed_ms = elapsed_ms_since(run->start);
  monitor::emit_node_completed(run->ctx.source, run->stats);
  co_return run->stats;
}

NodeKindDefinition kind_definition() {
  return {.kind = "tmap", .shape = PortShape::tmap, .requires_input = true, .body = run_tmap};
}

}  // namespace velmora::nodes::tmap
