#pragma once
// Scripts compiled once per node run and run on one row at a time: the statements with their
// expressions lowered by compile_expr, the named rules of the Expect statements with their
// violation counts, and the run of a block against one row. Nothing here sends rows or writes
// events: a run hands back its outcome, the changed row and the rows it emitted, and its log
// lines go to a sink the caller provides.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "expr/compiled_expr.h"
#include "expr/eval_context.h"
#include "expr/script_stmt.h"
#include "plan/row.h"
#include "plan/value.h"

namespace velmora::expr {

enum class ExpectAction : std::uint8_t { Reject, Warn, Error };

// "reject", "warn", "error": the texts of scripts and of rule statistics.
std::string_view expect_action_name(ExpectAction action);
// Exact, case-sensitive; none for any other text.
std::optional<ExpectAction> parse_expect_action(std::string_view text);

// The running count of one Expect statement. Two statements with the same label are two rules.
struct RuleStat {
  std::string label;
  ExpectAction action = ExpectAction::Reject;
  std::uint64_t violations = 0;
};

struct CompiledStmt;
using CompiledBlock = std::vector<CompiledStmt>;

struct CompiledLet {
  std::string name;
  CompiledExpr value;
  plan::FieldSlot slot = {};  // where the name sits among the locals
};
struct CompiledAssign {
  std::string field;
  CompiledExpr value;
  plan::FieldSlot slot = {};  // where the field sits in the row
};
struct CompiledSetVar {
  std::string name;
  CompiledExpr value;
};
struct CompiledDo {
  CompiledExpr expr;
};
struct CompiledIf {
  CompiledExpr cond;
  CompiledBlock then_block;
  CompiledBlock else_block;
};
struct CompiledSkip {};
struct CompiledReject {
  std::optional<CompiledExpr> reason;
};
struct CompiledExpect {
  CompiledExpr cond;
  ExpectAction action;
  std::optional<CompiledExpr> message;
  std::size_t rule_index;  // position of the statement's RuleStat in the node's rule list
};
struct CompiledLog {
  CompiledExpr expr;
};
struct CompiledError {
  CompiledExpr expr;
};
struct CompiledEmit {};
struct CompiledRepeat {
  CompiledExpr count;
  std::optional<std::string> var_name;
  CompiledBlock body;
  plan::FieldSlot slot = {};  // where the variable sits among the locals
};
struct CompiledFor {
  std::string var_name;
  CompiledExpr list;
  CompiledBlock body;
};

// One variant per statement kind, in the statement kinds' order.
struct CompiledStmt
    : TaggedNode<std::variant<CompiledLet, CompiledAssign, CompiledSetVar, CompiledDo, CompiledIf, CompiledSkip,
                              CompiledReject, CompiledExpect, CompiledLog, CompiledError, CompiledEmit,
                              CompiledRepeat, CompiledFor>> {
  using TaggedNode::TaggedNode;
};

// Compiles in statement order, depth first (an If's then-block before its else-block); each
// Expect appends its RuleStat to `rules`. The only failure is an Expect with an unknown action.
Result<CompiledBlock> compile_script_block(const ScriptStmtList& stmts, std::vector<RuleStat>& rules);
Result<CompiledStmt> compile_script_stmt(const ScriptStmt& stmt, std::vector<RuleStat>& rules);

// Passes bounded loops may run each time one loop statement runs.
inline constexpr std::uint64_t kMaxScriptLoopPasses = 1000000;

struct ScriptOutcome {
  enum class Kind : std::uint8_t { Continue, Skip, Reject, Error };
  Kind kind = Kind::Continue;
  std::string message;  // Reject and Error only

  static ScriptOutcome next() { return {}; }
  static ScriptOutcome skip() { return {Kind::Skip, {}}; }
  static ScriptOutcome reject(std::string message) { return {Kind::Reject, std::move(message)}; }
  static ScriptOutcome error(std::string message) { return {Kind::Error, std::move(message)}; }
};

// Receives the script's log lines: level "info" (Log) or "warn" (first violation of a Warn
// rule), the row number and the text.
using ScriptLogSink = std::function<void(std::string_view level, std::uint64_t row_num, std::string message)>;
// Takes each emitted row as it is made, in place of the run's emitted list; a generator hands
// its rows on this way instead of holding all of them. The row stays the script's: the sink
// copies what it keeps, and may throw to end the run. A class rather than a std::function, as
// a generator calls it once for each of millions of rows.
class ScriptEmitSink {
 public:
  virtual void emit(const plan::Row& row) = 0;

 protected:
  ScriptEmitSink() = default;
  ScriptEmitSink(const ScriptEmitSink&) = default;
  ScriptEmitSink& operator=(const ScriptEmitSink&) = default;
  ~ScriptEmitSink() = default;
};

// Asked during a long run whether it must end: the text of the failure that ends it, or none
// to go on. A run that loops for long never returns to the scheduler, so a time limit or a
// termination request reaches it only this way.
using ScriptInterrupt = std::function<std::optional<std::string>()>;
// Statements and loop passes between two questions; a shorter run is never asked.
inline constexpr std::uint64_t kInterruptCheckSteps = 4096;
// Thrown out of a run its interrupt ended, with the interrupt's text.
struct ScriptInterrupted {
  std::string message;
};

// What one row's run works on; everything is borrowed and outlives the frame. Expressions see
// the input "row" (the current row), then "__local" (the local variables), and the node's
// copy of the lane variables.
class ScriptFrame {
 public:
  ScriptFrame(plan::Row& row, plan::Row& locals, Variables& variables, std::uint64_t row_num,
              std::vector<plan::Row>& emitted, std::vector<RuleStat>& rules, const ScriptLogSink& log);
  ScriptFrame(const ScriptFrame&) = delete;
  ScriptFrame& operator=(const ScriptFrame&) = delete;

  // A statement whose expression builds a value past the cap on built values (a refusal of
  // result_cap.h) fails with a message of its own, instead of going on with Null: `eval`
  // throws out of the statement, which run_script_block turns into that failure.
  plan::Value eval(const CompiledExpr& expr) const;
  // Sets the field of `target` (the row or the locals) to the expression's value, failing the
  // statement as eval does. A value read where it lives (a field, a constant) is copied
  // straight into the field, with no value made and moved on the way.
  void set_field(plan::Row& target, std::string_view name, const plan::FieldSlot& slot,
                 const CompiledExpr& expr) const;
  // The text form of the expression's value, which fails the statement likewise when it would
  // pass the cap.
  std::string text(const CompiledExpr& expr) const;
  // Counts statements or loop passes; once kInterruptCheckSteps more have been counted since
  // the last question, asks the interrupt and throws ScriptInterrupted when it answers.
  void step(std::uint64_t count = 1) {
    steps_ += count;
    if (steps_ >= next_question_) ask_interrupt();
  }
  // Declares the inputs final for the rest of the run (EvalContext::fix_layout).
  void fix_inputs() { ctx_.fix_layout(); }

  plan::Row& row;
  plan::Row& locals;
  Variables& variables;
  std::uint64_t row_num;
  std::vector<plan::Row>& emitted;
  std::vector<RuleStat>& rules;
  const ScriptLogSink& log;
  ScriptEmitSink* emit_sink = nullptr;  // none: rows go to `emitted`
  const ScriptInterrupt* interrupt = nullptr;

 private:
  // Throws ScriptInterrupted when the interrupt answers; without an interrupt, never asks again.
  void ask_interrupt();

  EvalContext ctx_;
  std::uint64_t steps_ = 0;
  std::uint64_t next_question_ = kInterruptCheckSteps;
};

// Runs the statements in order; a Skip, Reject or Error ends the block and every enclosing
// one. Continue after the last statement.
ScriptOutcome run_script_block(const CompiledBlock& block, ScriptFrame& frame);

// One expression as the statements evaluate it.
plan::Value eval_script_expr(const CompiledExpr& expr, const plan::Row& row, const plan::Row& locals,
                             const Variables& variables);

struct ScriptRowResult {
  ScriptOutcome outcome;
  plan::Row row;                   // with every change the script made
  std::vector<plan::Row> emitted;  // in the order of emission
};

// One row's run: fresh local variables and emitted list, then the block. With an emit sink the
// emitted rows go there and the result's list stays empty. With an interrupt a long run may
// end in ScriptInterrupted.
ScriptRowResult run_script_row(const CompiledBlock& block, plan::Row row, std::uint64_t row_num,
                               Variables& variables, std::vector<RuleStat>& rules, const ScriptLogSink& log,
                               ScriptEmitSink* emit_sink = nullptr, const ScriptInterrupt* interrupt = nullptr);

}  // namespace velmora::expr
