/*
 * Joins two inputs, holding the right side in memory while the left side streams. The run checks
 * its settings, picks its ports, collects the right rows from a port or a published dataset and,
 * for key joins, indexes them by key text. Left rows are then matched by key, by a condition or
 * with every right row, and go to the output, to the reject port or nowhere. Flags set while
 * matching let right and full joins send the unmatched right rows at the end, so the left flow
 * must finish first. A failure ends the matching, but rows already made are still flushed.
 */
#include "nodes/join/join_node.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/diagnostics.h"
#include "base/text.h"
#include "engine/dataset_registry.h"
#include "engine/node_kit.h"
#include "expr/compiled_expr.h"
#include "expr/eval_context.h"
#include "expr/evaluator.h"
#include "expr/sequence_hook.h"
#include "plan/name_map.h"

namespace velmora::nodes::join {

using namespace engine;

// A missing field and a null value give the same marker, which is returned before any lowercasing.
// Other values are compared as text, so a number 5 and a string "5" can meet if both convert to
// the same text.
std::string join_key_part(const plan::Value* value, bool case_sensitive) {
  if (!value || value->is_null()) return std::string(kNullKeyPart);
  std::string text = plan::value_to_text(*value);
  return case_sensitive ? text : text::to_lower(text);
}

// Both sides must add their fields in the same order, main key first and then the composite pairs,
// or equal rows would get different keys. The zero byte keeps the parts apart: "ab" with "c" and
// "a" with "bc" stay distinct. An empty field name adds neither a part nor a separator.
std::string build_join_key(const plan::Row& row, std::string_view key_field, const std::vector<CompositeKey>& composite,
                           JoinSide side, bool case_sensitive) {
  std::string key;
  bool first = true;
  auto add = [&](std::string_view field) {
    if (field.empty()) return;
    if (!first) key.push_back('\0');
    first = false;
    key += join_key_part(plan::get_row_field(row, field), case_sensitive);
  };
  add(key_field);
  for (const CompositeKey& pair : composite) add(side == JoinSide::left ? pair.left : pair.right);
  return key;
}

// A key is null only when no part holds a real value. A composite key of "A" and a null part is
// therefore an ordinary key, and it matches a right row with the same two parts even when null
// keys are excluded. Empty parts count as null inside a longer key, but a key that is empty as a
// whole does not.
bool is_null_join_key(std::string_view key) {
  if (key.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = key.find('\0', start);
    const std::string_view piece = key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty() && piece != "__null__") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

namespace {

// Joined rows: a left row's values, then the right row's fields, each under its name or, when
// some earlier left row had that name, under the prefixed name; a name already in the row
// takes the value in place. The layout depends on both schemas and on the left names seen so
// far, which only grow, so it is worked out once per (left schema, right schema, names seen).
class JoinRowMaker {
 public:
  explicit JoinRowMaker(std::string prefix) : prefix_(std::move(prefix)) {}

  // Must run for a left row before it is joined, since the prefix decision reads the names
  // gathered here. The serial check makes the name loop run once per schema rather than once per
  // row.
  void note_left(const plan::Row& left) {
    if (!seen_schemas_.insert(left.schema->serial()).second) return;
    for (const std::string& name : left.names()) left_names_.insert(name);
  }

  plan::Row joined(const plan::Row& left, const plan::Row& right) {
    const Layout& layout = layout_for(left, right);
    std::vector<plan::Value> values = plan::values_with_room(layout.schema->size());
    // Left values keep their positions at the front; the resize then opens slots for the added
    // right fields, and the targets fill them or overwrite a left value of the same name.
    values.insert(values.end(), left.values.begin(), left.values.end());
    values.resize(layout.schema->size());
    for (std::size_t i = 0; i < layout.targets.size(); ++i) values[layout.targets[i]] = right.values[i];
    return plan::Row(layout.schema, std::move(values));
  }

  // Meant for after the left flow, when the left names are complete: the row holds only right
  // fields, but clashing ones still carry the prefix, as they do in joined rows.
  plan::Row right_alone(const plan::Row& right) { return joined(empty_, right); }

 private:
  struct Layout {
    plan::RowSchemaPtr left;  // kept so their serials stay theirs
    plan::RowSchemaPtr right;
    plan::RowSchemaPtr schema;
    std::vector<std::size_t> targets;  // per right field, its position in the joined row
  };

  const Layout& layout_for(const plan::Row& left, const plan::Row& right) {
    const auto key = std::make_tuple(left.schema->serial(), right.schema->serial(), left_names_.size());
    auto it = layouts_.find(key);
    if (it != layouts_.end()) return it->second;
    // Bounds the cache when schemas vary from row to row. Clearing is possible here because a
    // caller uses the returned reference only until its next lookup.
    if (layouts_.size() >= 1024) layouts_.clear();
    Layout layout{left.schema, right.schema, nullptr, {}};
    std::vector<std::string> names = left.names();
    const std::size_t count = std::min(right.values.size(), right.names().size());
    for (std::size_t i = 0; i < count; ++i) {
      const std::string& field = right.names()[i];
      // With left names id and name, right fields id and amount and the prefix "r_", the row
      // becomes id, name, r_id, amount and the targets are 2 and 3. The clash test uses the names
      // of all left rows seen so far, so a field can be prefixed even if this left row lacks it.
      std::string name = left_names_.contains(field) ? prefix_ + field : field;
      std::size_t at = 0;
      while (at < names.size() && names[at] != name) ++at;
      if (at == names.size()) names.push_back(std::move(name));
      layout.targets.push_back(at);
    }
    layout.schema = plan::build_row_schema(std::move(names));
    return layouts_.emplace(key, std::move(layout)).first->second;
  }

  std::string prefix_;
  plan::NameSet left_names_;
  std::unordered_set<std::uint64_t> seen_schemas_;
  std::map<std::tuple<std::uint64_t, std::uint64_t, std::size_t>, Layout> layouts_;
  plan::Row empty_;
};

// Key text to the positions of the right rows with that key, in ascending order: each key
// holds its first and last position and the positions chain through one array, so a million
// right rows cost no list allocation per key.
class JoinKeyTable {
 public:
  explicit JoinKeyTable(std::size_t rows) : next_(rows, kEnd) {}
  // Positions must be added in ascending order, each at most once and below the size given at
  // construction. For one key at positions 0, 2 and 5, the chain holds first 0 and last 5,
  // next_[0] is 2, next_[2] is 5 and next_[5] stays kEnd.
  void add(std::string key, std::size_t position) {
    auto [it, fresh] = heads_.try_emplace(std::move(key), Chain{position, position});
    if (fresh) return;
    next_[it->second.last] = position;
    it->second.last = position;
  }
  // The positions of the key into `out` (cleared first); false for an unknown key.
  bool find(const std::string& key, std::vector<std::size_t>& out) const {
    out.clear();
    auto it = heads_.find(key);
    if (it == heads_.end()) return false;
    for (std::size_t p = it->second.first; p != kEnd; p = next_[p]) out.push_back(p);
    return true;
  }

 private:
  static constexpr std::size_t kEnd = static_cast<std::size_t>(-1);
  struct Chain {
    std::size_t first;
    std::size_t last;
  };
  std::unordered_map<std::string, Chain> heads_;
  std::vector<std::size_t> next_;
};

// Needs at least one match, because taking the first or last of an empty span is undefined. The
// result is a view into the caller's positions, so those must stay unchanged while it is used. For
// matches 2, 5 and 7, "first" gives 2, "last" gives 7, "error" fails, and any other setting keeps
// all three.
Result<std::span<const std::size_t>> join_select_matches(std::span<const std::size_t> matches, const std::string& duplicates,
                                                         const std::string& error_message) {
  if (duplicates == "first") return matches.first(1);
  if (duplicates == "last") return matches.last(1);
  if (duplicates == "error" && matches.size() > 1) return make_error(error_message);
  return matches;
}

struct JoinPorts {
  std::optional<PortReceiver> left;
  std::optional<PortReceiver> right;
};

// input_left and input_right; a missing one is filled from the other inputs in name order,
// left first. Further inputs are closed unread.
JoinPorts take_join_inputs(InputPorts& inputs) {
  JoinPorts p;
  auto take = [&](std::string_view name) -> std::optional<PortReceiver> {
    auto it = inputs.find(name);
    if (it == inputs.end()) return std::nullopt;
    std::optional<PortReceiver> r(std::move(it->second));
    inputs.erase(it);
    return r;
  };
  p.left = take("input_left");
  p.right = take("input_right");
  // The names are copied first because take() erases from the map. With inputs "b" and "a" and
  // neither standard name, "a" becomes the left side and "b" the right.
  std::vector<std::string> rest;
  for (const auto& [name, receiver] : inputs) rest.push_back(name);
  std::sort(rest.begin(), rest.end());
  for (const std::string& name : rest) {
    if (!p.left) {
      p.left = take(name);
    } else if (!p.right) {
      p.right = take(name);
    }
  }
  inputs.clear();
  return p;
}

// Counters and writers of one run.
struct JoinRun {
  JoinRun(PortSender& main, std::optional<PortSender>& reject_port) : output(main) {
    if (reject_port) reject.emplace(*reject_port);
  }
  RowBatchWriter output;
  std::optional<RowBatchWriter> reject;
  std::uint64_t rows_in = 0;
  std::uint64_t rows_out = 0;
  std::uint64_t rows_dropped = 0;
};

// The output's single-row send: false when nobody reads it any more. The caller flushes a
// full batch.
bool join_push(JoinRun& run, plan::Row row) {
  if (!run.output.push(std::move(row))) return false;
  ++run.rows_out;
  return true;
}

// A copy to the reject port when connected; counted in every case.
void join_push_reject(JoinRun& run, plan::Row row) {
  ++run.rows_dropped;
  if (run.reject) (void)run.reject->push(std::move(row));
}

}  // namespace

asio::awaitable<Result<monitor::NodeStats>> run_join(NodeContext ctx, NodePorts ports) {
  const std::string id = ctx.node_id();
  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return make_error(fmt::format("join {}: {}", id, spec.error()));
  auto read = read_join_settings(*spec);
  if (!read) co_return make_error(fmt::format("join {}: {}", id, read.error()));
  const JoinSettings settings = std::move(*read);
  plan::report_unused_props(*spec, "join", id);
  if (settings.composite_keys_unreadable) {
    // An unreadable list counts as none, which can turn a key join into a cross product:
    // the node goes on as before, and says so.
    std::string warning = fmt::format("join {}: compositeKeys could not be read; ignored", id);
    diag::stderr_line(warning);
    monitor::emit_node_log(ctx.source, ctx.label(), "warn", 0, std::move(warning), "panel");
  }
  if (auto checked = check_join_settings(settings); !checked) {
    co_return make_error(fmt::format("join {}: {}", id, checked.error()));
  }

  JoinPorts in = take_join_inputs(ports.inputs);
  auto [main, reject_port] = take_output_and_reject(ports.outputs);
  // The writer in JoinRun needs a sender, so an unconnected main output is replaced by a drain
  // channel.
  if (!main) main = spawn_drain_channel<plan::Row>();
  const auto start = NodeClock::now();
  JoinRun run(*main, reject_port);

  // Right side: owned rows from the flow, or the published dataset's rows, shared read-only.
  std::vector<plan::Row> owned;
  DatasetHandle dataset;
  // The right side is read to its end before the first left row is taken, so memory use grows with
  // the right input and not with the left one.
  if (settings.right_source == "stream") {
    if (in.right) {
      RowBatchReader reader(*in.right);
      while (co_await reader.next()) {
        for (plan::Row& row : reader.rows()) {
          // Held for the whole run: the room producers leave for added fields is given back.
          row.values.shrink_to_fit();
          owned.push_back(std::move(row));
        }
      }
      in.right.reset();
    }
    run.rows_in += owned.size();
  } else {
    auto lookup = lookup_dataset_after_input(&in.right, ctx.datasets, settings.materialize_name);
    auto found = co_await std::move(lookup);
    if (!found) co_return make_error(fmt::format("join {}: {}", id, found.error()));
    dataset = std::move(*found);
    // Dataset rows count as input just as streamed ones do: 1000 of them and 50 left rows give a
    // rows_in of 1050.
    run.rows_in += dataset->rows.size();
  }
  // A reference, not a copy: the dataset handle or the owned vector has to stay in place until the
  // last right row is sent.
  const std::vector<plan::Row>& right = dataset ? dataset->rows : owned;

  const std::string& type = settings.join_type;
  const bool by_key = type != "cross" && type != "custom";
  const bool include_null = settings.null_keys == "include";
  // Sized by all right rows, including those skipped below for a null key, because the chain array
  // is indexed by row position.
  JoinKeyTable table(by_key ? right.size() : 0);
  if (by_key) {
    for (std::size_t i = 0; i < right.size(); ++i) {
      std::string key = build_join_key(right[i], settings.right_key, settings.composite_keys, JoinSide::right,
                                       settings.case_sensitive);
      // A skipped row can never be found, so its matched flag stays 0 and a right or full join
      // still sends it at the end.
      if (!include_null && is_null_join_key(key)) continue;
      table.add(std::move(key), i);
    }
  }
  std::vector<char> matched(right.size(), 0);
  std::optional<expr::CompiledExpr> condition;
  if (type == "custom") condition = expr::compile_expr(*settings.condition);
  // Moved out of ctx, so ctx.variables must not be read after this line; the evaluation contexts
  // below point to this local.
  const expr::Variables variables = std::move(ctx.variables);
  JoinRowMaker maker(settings.right_prefix);
  // Reused for each left row to save allocations; `found` and the selected span point into it and
  // hold only until the next lookup.
  std::vector<std::size_t> positions;

  std::optional<std::string> failure;
  if (in.left) {
    RowBatchReader reader(*in.left);
    reader.flush_before_waiting(run.output);
    if (run.reject) reader.flush_before_waiting(*run.reject);
    bool stop = false;
    while (!stop && !failure && co_await reader.next()) {
      for (plan::Row& left : reader.rows()) {
        ++run.rows_in;
        maker.note_left(left);
        if (type == "cross") {
          for (const plan::Row& r : right) {
            if (!join_push(run, maker.joined(left, r))) break;
            if (run.output.full()) (void)co_await run.output.flush();
          }
          continue;
        }
        if (type == "custom") {
          std::vector<std::size_t> matches;
          {
            // The scope closes before the co_awaits further down, so the sequence counters are not
            // installed while the coroutine is suspended.
            expr::SequenceHookScope counters(ctx.counters.get());
            // The condition is evaluated for every pair: 200 left rows against 1000 right rows
            // take 200000 evaluations.
            for (std::size_t j = 0; j < right.size(); ++j) {
              expr::EvalContext eval(&variables);
              eval.add_input("left", left);
              eval.add_input("right", right[j]);
              if (eval_condition(*condition, eval)) matches.push_back(j);
            }
          }
          // A custom join behaves like an inner join here: a left row without a match is rejected,
          // never sent alone.
          if (matches.empty()) {
            join_push_reject(run, std::move(left));
            if (run.reject && run.reject->full()) (void)co_await run.reject->flush();
            continue;
          }
          auto selected = join_select_matches(
              matches, settings.duplicates, fmt::format("join {}: multiple matches for a left row (duplicates=error)", id));
          if (!selected) {
            failure = selected.error();
            break;
          }
          for (std::size_t j : *selected) {
            if (!join_push(run, maker.joined(left, right[j]))) {
              stop = true;
              break;
            }
            if (run.output.full()) (void)co_await run.output.flush();
          }
          if (stop) break;
          continue;
        }
        std::string key = build_join_key(left, settings.left_key, settings.composite_keys, JoinSide::left,
                                         settings.case_sensitive);
        const std::vector<std::size_t>* found = nullptr;
        const bool null_key = is_null_join_key(key);
        // Only left null keys raise this error; right rows with a null key were already left out
        // of the table.
        if (null_key && settings.null_keys == "error") {
          failure = fmt::format("join {}: null key in the left flow (field '{}')", id, settings.left_key);
          break;
        }
        // When null keys are included, the null marker is looked up like any other text, so null
        // matches null.
        if (!null_key || include_null) {
          if (table.find(key, positions)) found = &positions;
        }
        // A right join falls through both branches below, so its unmatched left row disappears
        // without being counted as dropped.
        if (!found) {
          // A null key (excluded) and a key without match end alike, except for anti, which
          // keeps a row without match and drops one with a null key.
          if (type == "inner" || type == "semi") {
            join_push_reject(run, std::move(left));
            if (run.reject && run.reject->full()) (void)co_await run.reject->flush();
          } else if (type == "left" || type == "full" || (type == "anti" && !null_key) ||
                     (type == "anti" && include_null)) {
            if (!join_push(run, std::move(left))) stop = true;
            if (run.output.full()) (void)co_await run.output.flush();
          }
          if (stop) break;
          continue;
        }
        if (type == "anti") continue;
        // The left row goes out once however many right rows share its key, so the duplicates
        // setting plays no part.
        if (type == "semi") {
          if (!join_push(run, std::move(left))) {
            stop = true;
            break;
          }
          if (run.output.full()) (void)co_await run.output.flush();
          for (std::size_t j : *found) matched[j] = 1;
          continue;
        }
        auto selected = join_select_matches(
            *found, settings.duplicates,
            fmt::format("join {}: multiple matches for key '{}' (duplicates=error)", id, key));
        if (!selected) {
          failure = selected.error();
          break;
        }
        // Only right rows that were really sent are flagged. If positions 2 and 5 share a key and
        // duplicates is "first", 5 stays unflagged, and a right or full join sends it alone later.
        for (std::size_t j : *selected) {
          if (!join_push(run, maker.joined(left, right[j]))) break;
          matched[j] = 1;
          if (run.output.full()) (void)co_await run.output.flush();
        }
      }
    }
  }
  // Skipped after a failure, because the remaining left rows were never compared and an unset flag
  // would not mean "no match".
  if (!failure && (type == "right" || type == "full")) {
    for (std::size_t j = 0; j < right.size(); ++j) {
      if (matched[j]) continue;
      if (!join_push(run, maker.right_alone(right[j]))) break;
      if (run.output.full()) (void)co_await run.output.flush();
    }
  }
  // Rows made before a failure leave first.
  co_await run.output.flush();
  if (run.reject) co_await run.reject->flush();
  if (failure) co_return make_error(std::move(*failure));

  monitor::emit_node_log(ctx.source, ctx.label(), "info", 0,
                         fmt::format("[join] {}: {} input rows, {} output, {} dropped", text::to_upper(type), run.rows_in,
                                     run.rows_out, run.rows_dropped),
                         "panel");
  monitor::emit_node_output_stats(ctx.source, {{"output", run.rows_out}, {"reject", run.rows_dropped}});
  monitor::NodeStats stats;
  stats.rows_in = run.rows_in;
  stats.rows_out = run.rows_out;
  stats.rows_rejected = run.rows_dropped;
  stats.elapsed_ms = elapsed_ms_since(start);
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

// The node takes its port maps whole, since run_join itself decides which input is left and which
// is right. Input is not required: the right side may come from a dataset, and a missing left flow
// is simply skipped.
NodeKindDefinition kind_definition() {
  return {.kind = "join", .shape = PortShape::whole_maps, .requires_input = false, .body = run_join};
}

}  // namespace velmora::nodes::join
