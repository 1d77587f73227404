#include "expr/script_block.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/numbers.h"
#include "expr/evaluator.h"
#include "expr/operators.h"
#include "expr/result_cap.h"

namespace velmora::expr {
namespace {

using plan::Row;
using plan::Value;

// Thrown out of a statement whose expression built, or would have built, a value past the cap
// on built values; the statement fails with cap_failure.
struct BuiltPastCap {};

// The statement kinds as their failures name them, in the statement kinds' order.
constexpr std::string_view kStmtWords[] = {"let",    "assign", "setvar", "do",  "if",     "skip",
                                           "reject", "expect", "log",    "error", "emit", "repeat", "for"};
static_assert(std::size(kStmtWords) == std::variant_size_v<decltype(CompiledStmt::node)>);

std::string cap_failure(const CompiledStmt& stmt) {
  return fmt::format("{}: the value built is larger than the maximum of {} MiB", kStmtWords[stmt.node.index()],
                     kMaxResultBytes >> 20);
}

// The inputs "row" then "__local", held by address: statements that change the rows are seen
// by the next expression.
EvalContext script_context(const Row& row, const Row& locals, const Variables& variables) {
  EvalContext ctx(&variables);
  ctx.add_input(kRowInput, row);
  ctx.add_input(kLocalInput, locals);
  return ctx;
}

std::optional<CompiledExpr> compile_optional(const std::optional<ExprNode>& node) {
  if (!node) return std::nullopt;
  return compile_expr(*node);
}

// The number of passes a Repeat count asks for, or the statement's error text.
Result<std::uint64_t> repeat_passes(const Value& count) {
  // Int, Float, Decimal and a text that reads whole as a float; nothing else (Bool included).
  std::optional<double> d = plan::numeric_reading(count);
  if (!d || std::isnan(*d) || *d < 0) {
    return make_error("repeat: the number of iterations is not a non-negative number");
  }
  const std::uint64_t n = numbers::saturating_to_u64(*d);
  if (n > kMaxScriptLoopPasses) {
    return make_error(fmt::format("repeat: {} iterations requested, the maximum is {}", n, kMaxScriptLoopPasses));
  }
  return n;
}

// Statements and loops say whether the script goes on; when it does not, the outcome that ends
// it is put in `out`. Most statements go on, and a generator runs millions of them: none makes
// an outcome only to have it looked at and dropped.
bool run_statements(const CompiledBlock& block, ScriptFrame& f, ScriptOutcome& out);

bool ends_with(ScriptOutcome ended, ScriptOutcome& out) {
  out = std::move(ended);
  return false;
}

bool run_expect(const CompiledExpect& s, ScriptFrame& f, ScriptOutcome& out) {
  if (value_is_truthy(f.eval(s.cond))) return true;
  RuleStat& rule = f.rules.at(s.rule_index);
  ++rule.violations;
  // A Warn rule speaks once per node run; later violations are only counted.
  if (s.action == ExpectAction::Warn && rule.violations > 1) return true;
  std::string message = s.message ? f.text(*s.message) : fmt::format("expectation not met: {}", rule.label);
  switch (s.action) {
    case ExpectAction::Reject: return ends_with(ScriptOutcome::reject(std::move(message)), out);
    case ExpectAction::Error: return ends_with(ScriptOutcome::error(std::move(message)), out);
    case ExpectAction::Warn: break;
  }
  f.log("warn", f.row_num,
        fmt::format("rule \"{}\" not met (first time at row {}): {} \u2014 every violation is counted in the run "
                    "summary",
                    rule.label, f.row_num, message));
  return true;
}

bool run_repeat(const CompiledRepeat& s, ScriptFrame& f, ScriptOutcome& out) {
  auto passes = repeat_passes(f.eval(s.count));
  if (!passes) return ends_with(ScriptOutcome::error(passes.error()), out);
  for (std::uint64_t i = 1; i <= *passes; ++i) {
    f.step();
    if (s.var_name) {
      // The counter left by the last pass is overwritten where it stands; the body may have
      // set the variable to another kind, or there is none yet.
      Value* counter = s.slot.find(f.locals, *s.var_name);
      std::int64_t* held = counter ? std::get_if<std::int64_t>(&counter->variant()) : nullptr;
      if (held) {
        *held = static_cast<std::int64_t>(i);
      } else {
        plan::put_row_field(f.locals, *s.var_name, Value::integer(static_cast<std::int64_t>(i)), s.slot);
      }
    }
    if (!run_statements(s.body, f, out)) return false;
  }
  return true;
}

bool run_for(const CompiledFor& s, ScriptFrame& f, ScriptOutcome& out) {
  // The value keeps its document alive for the loop, whatever the body does to the variables.
  const Value list = f.eval(s.list);
  const json::Json* doc = list.kind() == plan::ValueKind::Json ? &list.as_json() : nullptr;
  if (!doc || !doc->is_array()) return ends_with(ScriptOutcome::error("for: the expression is not an array"), out);
  if (doc->size() > kMaxScriptLoopPasses) {
    return ends_with(
        ScriptOutcome::error(fmt::format("for: {} elements, the maximum is {}", doc->size(), kMaxScriptLoopPasses)),
        out);
  }
  for (const json::Json& element : *doc) {
    f.step();
    plan::set_row_field(f.locals, s.var_name, plan::value_from_json(element));
    if (!run_statements(s.body, f, out)) return false;
  }
  return true;
}

struct StmtRunner {
  ScriptFrame& f;
  ScriptOutcome& out;

  bool operator()(const CompiledLet& s) {
    f.set_field(f.locals, s.name, s.slot, s.value);
    return true;
  }
  bool operator()(const CompiledAssign& s) {
    f.set_field(f.row, s.field, s.slot, s.value);
    return true;
  }
  bool operator()(const CompiledSetVar& s) {
    f.variables.insert_or_assign(s.name, f.eval(s.value));
    return true;
  }
  bool operator()(const CompiledDo& s) {
    (void)f.eval(s.expr);
    return true;
  }
  bool operator()(const CompiledIf& s) {
    return run_statements(value_is_truthy(f.eval(s.cond)) ? s.then_block : s.else_block, f, out);
  }
  bool operator()(const CompiledSkip&) { return ends_with(ScriptOutcome::skip(), out); }
  bool operator()(const CompiledReject& s) {
    return ends_with(ScriptOutcome::reject(s.reason ? f.text(*s.reason) : "rejected by the script"), out);
  }
  bool operator()(const CompiledExpect& s) { return run_expect(s, f, out); }
  bool operator()(const CompiledLog& s) {
    f.log("info", f.row_num, f.text(s.expr));
    return true;
  }
  bool operator()(const CompiledError& s) { return ends_with(ScriptOutcome::error(f.text(s.expr)), out); }
  bool operator()(const CompiledEmit&) {
    if (f.emit_sink) {
      f.emit_sink->emit(f.row);
    } else {
      f.emitted.push_back(plan::copy_row_with_room(f.row));
    }
    return true;
  }
  bool operator()(const CompiledRepeat& s) { return run_repeat(s, f, out); }
  bool operator()(const CompiledFor& s) { return run_for(s, f, out); }
};

bool run_statements(const CompiledBlock& block, ScriptFrame& f, ScriptOutcome& out) {
  // The block's statements are counted at once: they run without end only inside a loop, whose
  // passes are counted too.
  f.step(block.size());
  for (const CompiledStmt& stmt : block) {
    try {
      if (!std::visit(StmtRunner{f, out}, stmt.node)) return false;
    } catch (const BuiltPastCap&) {
      return ends_with(ScriptOutcome::error(cap_failure(stmt)), out);
    }
  }
  return true;
}

struct StmtCompiler {
  std::vector<RuleStat>& rules;

  Result<CompiledStmt> operator()(const LetStmt& s) { return CompiledStmt(CompiledLet{s.name, compile_expr(s.expr)}); }
  Result<CompiledStmt> operator()(const AssignStmt& s) {
    return CompiledStmt(CompiledAssign{s.field, compile_expr(s.expr)});
  }
  Result<CompiledStmt> operator()(const SetVarStmt& s) {
    return CompiledStmt(CompiledSetVar{s.name, compile_expr(s.expr)});
  }
  Result<CompiledStmt> operator()(const DoStmt& s) { return CompiledStmt(CompiledDo{compile_expr(s.expr)}); }
  Result<CompiledStmt> operator()(const IfStmt& s) {
    CompiledExpr cond = compile_expr(s.cond);
    auto then_block = compile_script_block(s.then_block, rules);
    if (!then_block) return std::move(then_block).take_error();
    auto else_block = compile_script_block(s.else_block, rules);
    if (!else_block) return std::move(else_block).take_error();
    return CompiledStmt(CompiledIf{std::move(cond), std::move(then_block).value(), std::move(else_block).value()});
  }
  Result<CompiledStmt> operator()(const SkipStmt&) { return CompiledStmt(CompiledSkip{}); }
  Result<CompiledStmt> operator()(const RejectStmt& s) { return CompiledStmt(CompiledReject{compile_optional(s.reason)}); }
  Result<CompiledStmt> operator()(const ExpectStmt& s) {
    CompiledExpr cond = compile_expr(s.cond);
    std::optional<ExpectAction> action = parse_expect_action(s.action);
    if (!action) return make_error(fmt::format("expect: unknown action \"{}\" (reject, warn or error)", s.action));
    rules.push_back(RuleStat{s.label, *action, 0});
    return CompiledStmt(CompiledExpect{std::move(cond), *action, compile_optional(s.message), rules.size() - 1});
  }
  Result<CompiledStmt> operator()(const LogStmt& s) { return CompiledStmt(CompiledLog{compile_expr(s.expr)}); }
  Result<CompiledStmt> operator()(const ErrorStmt& s) { return CompiledStmt(CompiledError{compile_expr(s.expr)}); }
  Result<CompiledStmt> operator()(const EmitStmt&) { return CompiledStmt(CompiledEmit{}); }
  Result<CompiledStmt> operator()(const RepeatStmt& s) {
    CompiledExpr count = compile_expr(s.count);
    auto body = compile_script_block(s.body, rules);
    if (!body) return std::move(body).take_error();
    return CompiledStmt(CompiledRepeat{std::move(count), s.var_name, std::move(body).value()});
  }
  Result<CompiledStmt> operator()(const ForStmt& s) {
    CompiledExpr list = compile_expr(s.list);
    auto body = compile_script_block(s.body, rules);
    if (!body) return std::move(body).take_error();
    return CompiledStmt(CompiledFor{s.var_name, std::move(list), std::move(body).value()});
  }
};

}  // namespace

std::string_view expect_action_name(ExpectAction action) {
  switch (action) {
    case ExpectAction::Reject: return "reject";
    case ExpectAction::Warn: return "warn";
    case ExpectAction::Error: return "error";
  }
  return "reject";
}

std::optional<ExpectAction> parse_expect_action(std::string_view text) {
  for (ExpectAction a : {ExpectAction::Reject, ExpectAction::Warn, ExpectAction::Error}) {
    if (expect_action_name(a) == text) return a;
  }
  return std::nullopt;
}

Result<CompiledStmt> compile_script_stmt(const ScriptStmt& stmt, std::vector<RuleStat>& rules) {
  return std::visit(StmtCompiler{rules}, stmt.node);
}

Result<CompiledBlock> compile_script_block(const ScriptStmtList& stmts, std::vector<RuleStat>& rules) {
  CompiledBlock block;
  block.reserve(stmts.size());
  for (const ScriptStmt& stmt : stmts) {
    auto compiled = compile_script_stmt(stmt, rules);
    if (!compiled) return std::move(compiled).take_error();
    block.push_back(std::move(compiled).value());
  }
  return block;
}

ScriptFrame::ScriptFrame(Row& row_, Row& locals_, Variables& variables_, std::uint64_t row_num_,
                         std::vector<Row>& emitted_, std::vector<RuleStat>& rules_, const ScriptLogSink& log_)
    : row(row_),
      locals(locals_),
      variables(variables_),
      row_num(row_num_),
      emitted(emitted_),
      rules(rules_),
      log(log_),
      ctx_(script_context(row_, locals_, variables_)) {}

Value ScriptFrame::eval(const CompiledExpr& expr) const {
  const std::uint64_t refusals = cap_refusal_count();
  Value v = eval_compiled_owned(expr, ctx_);
  if (cap_refusal_count() != refusals) throw BuiltPastCap{};
  return v;
}

void ScriptFrame::set_field(Row& target, std::string_view name, const plan::FieldSlot& slot,
                            const CompiledExpr& expr) const {
  Value* field = slot.find(target, name);
  // A constant or a field read builds nothing: copied from where it lives, without the
  // dispatch over every kind of expression.
  if (field != nullptr) {
    if (const Value* plain = read_plain_value(expr, ctx_)) {
      if (plain != field) plan::assign_copy(*field, *plain);
      return;
    }
  }
  const std::uint64_t refusals = cap_refusal_count();
  EvalResult v = eval_compiled_expr(expr, ctx_);
  if (cap_refusal_count() != refusals) throw BuiltPastCap{};
  if (field == nullptr) {
    // Copied before the row grows: the value may live in the row itself.
    plan::set_row_field(target, name, std::move(v).take());
  } else if (v.is_reference()) {
    *field = *v;
  } else {
    *field = std::move(v).take();
  }
}

std::string ScriptFrame::text(const CompiledExpr& expr) const {
  std::optional<std::string> text = text_within_cap(eval(expr));
  if (!text) throw BuiltPastCap{};
  return std::move(*text);
}

void ScriptFrame::ask_interrupt() {
  if (interrupt == nullptr) {
    next_question_ = std::numeric_limits<std::uint64_t>::max();
    return;
  }
  next_question_ = steps_ + kInterruptCheckSteps;
  if (std::optional<std::string> why = (*interrupt)()) throw ScriptInterrupted{std::move(*why)};
}

ScriptOutcome run_script_block(const CompiledBlock& block, ScriptFrame& frame) {
  ScriptOutcome out;
  (void)run_statements(block, frame, out);
  return out;
}

Value eval_script_expr(const CompiledExpr& expr, const Row& row, const Row& locals, const Variables& variables) {
  return eval_compiled_owned(expr, script_context(row, locals, variables));
}

ScriptRowResult run_script_row(const CompiledBlock& block, Row row, std::uint64_t row_num, Variables& variables,
                               std::vector<RuleStat>& rules, const ScriptLogSink& log, ScriptEmitSink* emit_sink,
                               const ScriptInterrupt* interrupt) {
  ScriptRowResult result{ScriptOutcome::next(), std::move(row), {}};
  Row locals = plan::new_empty_row();
  ScriptFrame frame(result.row, locals, variables, row_num, result.emitted, rules, log);
  frame.emit_sink = emit_sink;
  frame.interrupt = interrupt;
  // A generator's single run evaluates its expressions over and over against the same inputs:
  // their field references then find an input by position instead of by name.
  if (emit_sink) frame.fix_inputs();
  result.outcome = run_script_block(block, frame);
  return result;
}

}  // namespace velmora::expr
