/*
 * Decides whether a row meets a filter condition. prepare_filter_conditions runs first and turns
 * the plan's texts into numbers, dates, folded texts and compiled patterns, so that mistakes such
 * as a bad regex surface before any row is judged. After that, filter_condition_verdict judges one
 * condition, picked by its index, against one row: by a fixed template, by a chain of visual
 * clauses or by a compiled expression. eval_filter_condition wraps it for callers that want a null
 * field reported as an error. The evaluators dereference what preparation filled in, so they must
 * not be given conditions built another way.
 */
#include "nodes/filter/filter_conditions.h"

#include <array>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "engine/node_helpers.h"
#include "expr/operators.h"

namespace velmora::nodes::filter {
namespace {

using datetime::LocalDateTime;

struct TemplateName {
  std::string_view id;
  TemplateKind kind;
};

// A new template needs an entry here, its parameters in prepare_template and a case in
// eval_template. The size is spelled out: one entry too many does not compile, one too few leaves
// an entry with an empty id.
constexpr std::array<TemplateName, 17> kTemplates{{
    {"is_null", TemplateKind::is_null},
    {"is_not_null", TemplateKind::is_not_null},
    {"num_greater", TemplateKind::num_greater},
    {"num_less", TemplateKind::num_less},
    {"num_between", TemplateKind::num_between},
    {"num_is_zero", TemplateKind::num_is_zero},
    {"num_is_negative", TemplateKind::num_is_negative},
    {"str_contains", TemplateKind::str_contains},
    {"str_starts", TemplateKind::str_starts},
    {"str_ends", TemplateKind::str_ends},
    {"str_regex", TemplateKind::str_regex},
    {"str_is_empty", TemplateKind::str_is_empty},
    {"date_is_today", TemplateKind::date_is_today},
    {"date_is_past", TemplateKind::date_is_past},
    {"date_is_future", TemplateKind::date_is_future},
    {"date_is_weekend", TemplateKind::date_is_weekend},
    {"date_range", TemplateKind::date_range},
}};

// An operator not in the table is no error; it becomes other, which eval_clause answers with yes
// for a field that is present.
ClauseOp clause_op(std::string_view op) {
  static constexpr std::array<std::pair<std::string_view, ClauseOp>, 14> ops{{
      {"==", ClauseOp::eq},
      {"!=", ClauseOp::ne},
      {"<", ClauseOp::lt},
      {">", ClauseOp::gt},
      {"<=", ClauseOp::le},
      {">=", ClauseOp::ge},
      {"in", ClauseOp::in},
      {"not_in", ClauseOp::not_in},
      {"contains", ClauseOp::contains},
      {"starts", ClauseOp::starts},
      {"ends", ClauseOp::ends},
      {"regex", ClauseOp::regex},
      {"is_null", ClauseOp::is_null},
      {"not_null", ClauseOp::not_null},
  }};
  for (const auto& [name, kind] : ops) {
    if (name == op) return kind;
  }
  return ClauseOp::other;
}

// The prepared text and the row's text must be folded the same way, or comparisons that ignore
// case would miss.
std::string fold(std::string_view s, bool case_sensitive) {
  return case_sensitive ? std::string(s) : text::to_lower(s);
}

// A text trimmed and read as a 64-bit float, as a String value is read.
std::optional<double> text_number(std::string_view s) {
  return expr::value_as_float(plan::Value::string(std::string(s)));
}

// The first parameter of that name wins. The pointer leads into the condition, so it is good only
// while the condition lives.
const std::string* find_param(const FilterCondition& c, std::string_view name) {
  for (const auto& [key, value] : c.template_params) {
    if (key == name) return &value;
  }
  return nullptr;
}

// The comma-separated items, each trimmed; empty items count.
std::vector<std::string> split_list_text(std::string_view s, bool case_sensitive) {
  std::vector<std::string> items;
  std::size_t start = 0;
  // "a, ,b" gives "a", "" and "b", and an empty text gives one empty item, so the result holds at
  // least one item. After a trailing comma start equals the length, which substr accepts and
  // answers with an empty view.
  for (;;) {
    const std::size_t comma = s.find(',', start);
    std::string_view item = s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    items.push_back(fold(text::trim(item), case_sensitive));
    if (comma == std::string_view::npos) return items;
    start = comma + 1;
  }
}

// Fills only what the template's kind will look at. A missing or unreadable number or date is not
// an error here: it stays unset, and eval_template then answers no for a present field.
Result<void> prepare_template(const FilterCondition& c, bool case_sensitive, PreparedCondition& p) {
  if (c.template_id.empty()) return make_error(fmt::format("condition '{}': no template selected", c.label));
  const TemplateName* found = nullptr;
  for (const TemplateName& t : kTemplates) {
    if (t.id == c.template_id) found = &t;
  }
  if (!found) return make_error(fmt::format("condition '{}': unknown template '{}'", c.label, c.template_id));
  p.kind = found->kind;
  // Without this parameter the field stays unset, and eval_template judges the condition as if the
  // field were null.
  if (const std::string* f = find_param(c, "field")) p.field = *f;
  auto number = [&](std::string_view name) -> std::optional<double> {
    const std::string* v = find_param(c, name);
    return v ? text_number(*v) : std::nullopt;
  };
  // A missing parameter becomes the empty text, which every text contains, starts with and ends
  // with, so such a condition accepts every row.
  auto text_param = [&](std::string_view name) {
    const std::string* v = find_param(c, name);
    return v ? fold(*v, case_sensitive) : std::string();
  };
  auto date = [&](std::string_view name) -> std::optional<LocalDateTime> {
    const std::string* v = find_param(c, name);
    return v ? parse_filter_date(*v) : std::nullopt;
  };
  switch (p.kind) {
    case TemplateKind::num_greater:
    case TemplateKind::num_less:
      p.first_number = number("threshold");
      break;
    case TemplateKind::num_between:
      p.first_number = number("min");
      p.second_number = number("max");
      break;
    case TemplateKind::str_contains:
      p.text = text_param("text");
      break;
    case TemplateKind::str_starts:
      p.text = text_param("prefix");
      break;
    case TemplateKind::str_ends:
      p.text = text_param("suffix");
      break;
    case TemplateKind::str_regex: {
      const std::string* pattern = find_param(c, "pattern");
      // The pattern is passed as written, since lower-casing it would change its meaning: \D would
      // become \d. Case is left to the compiled regex.
      auto re = compile_condition_regex(pattern ? *pattern : std::string(), case_sensitive);
      if (!re) return make_error(fmt::format("condition '{}': {}", c.label, re.error()));
      p.re = std::move(*re);
      break;
    }
    case TemplateKind::date_range:
      p.from = date("from");
      p.to = date("to");
      break;
    // The remaining templates take no parameter besides the field.
    default:
      break;
  }
  return {};
}

// Reads the clause's value both as text and as a number whatever the operator, because eval_clause
// picks the one it needs; lists and patterns are built only for the operators that use them.
Result<void> prepare_visual(const FilterCondition& c, bool case_sensitive, PreparedCondition& p) {
  for (const VisualClause& clause : c.clauses) {
    PreparedClause pc;
    pc.field = clause.field;
    pc.op = clause_op(clause.op);
    pc.value = fold(clause.value, case_sensitive);
    // Read from the text as written, not from the folded copy.
    pc.number = text_number(clause.value);
    // The link belongs to the clause before the joint; any word other than "OR" joins with and.
    pc.joins_next_with_or = clause.logic == "OR";
    if (pc.op == ClauseOp::in || pc.op == ClauseOp::not_in) pc.list = split_list_text(clause.value, case_sensitive);
    if (pc.op == ClauseOp::regex) {
      auto re = compile_condition_regex(clause.value, case_sensitive);
      if (!re) return make_error(fmt::format("condition '{}': {}", c.label, re.error()));
      pc.re = std::move(*re);
    }
    p.clauses.push_back(std::move(pc));
  }
  return {};
}

// The field's value; none for a missing field and for Null alike.
const plan::Value* present_value(const plan::Row& row, const std::string& name, const plan::FieldSlot& slot) {
  const plan::Value* v = slot.find(row, name);
  return v && !v->is_null() ? v : nullptr;
}

// The value's text, borrowed where the value holds one.
std::string_view value_text(const plan::Value& v, std::string& scratch) {
  if (const std::string* t = v.text_payload()) return *t;
  // The view returned below points into scratch, so it holds only until scratch is next written or
  // destroyed.
  scratch.clear();
  plan::append_value_text(v, scratch);
  return scratch;
}

// The local date and time now, from TZ or the system zone, read at each call.
std::optional<LocalDateTime> local_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm parts{};
  // With no local time the today, past and future templates answer no.
  if (!localtime_r(&ts.tv_sec, &parts)) return std::nullopt;
  // std::tm counts years from 1900 and months from 0, and its seconds may reach 60 on a leap
  // second, which is cut to 59 here.
  return datetime::make_local(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
                              parts.tm_sec > 59 ? 59 : parts.tm_sec, static_cast<int>(ts.tv_nsec));
}

// Gives the day alone, so a value with a time, such as "2024-03-09 18:30:00", still counts for its
// day.
std::optional<std::int64_t> parse_day(std::string_view s) {
  std::string_view t = text::trim(s);
  if (auto d = datetime::parse_date_with_format(t, "%Y-%m-%d")) return d->days;
  if (auto dt = parse_filter_date(t)) return dt->days;
  return std::nullopt;
}

bool eval_template(const PreparedCondition& c, const plan::Row& row, bool case_sensitive) {
  const plan::Value* v = c.field ? present_value(row, *c.field, c.slot) : nullptr;
  std::string scratch;
  if (!v) {
    switch (c.kind) {
      case TemplateKind::is_null:
      case TemplateKind::str_is_empty:
        return true;
      // The text templates test the empty text.
      case TemplateKind::str_contains:
      case TemplateKind::str_starts:
        return c.text.empty();
      case TemplateKind::str_ends:
        return c.text.empty();
      case TemplateKind::str_regex:
        return regex::search(*c.re, "");
      default:
        // is_not_null and all the number and date templates reject a row without a value.
        return false;
    }
  }
  auto folded_text = [&]() -> std::string_view {
    std::string_view t = value_text(*v, scratch);
    if (case_sensitive) return t;
    // The lowered copy is complete before scratch is overwritten, so t may itself point into
    // scratch.
    scratch = text::to_lower(t);
    return scratch;
  };
  switch (c.kind) {
    case TemplateKind::is_null:
      return false;
    case TemplateKind::is_not_null:
      return true;
    case TemplateKind::num_greater:
    case TemplateKind::num_less:
    case TemplateKind::num_between:
    case TemplateKind::num_is_zero:
    case TemplateKind::num_is_negative: {
      const std::optional<double> n = expr::value_as_float(*v);
      // A value that does not read as a number fails each number template, num_is_zero included.
      if (!n) return false;
      switch (c.kind) {
        case TemplateKind::num_greater:
          return c.first_number && *n > *c.first_number;
        case TemplateKind::num_less:
          return c.first_number && *n < *c.first_number;
        case TemplateKind::num_between:
          // Both ends count: min 1 and max 5 accept 1 and 5. With min 5 and max 1 nothing passes.
          return c.first_number && c.second_number && *c.first_number <= *n && *n <= *c.second_number;
        case TemplateKind::num_is_zero:
          return *n == 0;
        default:
          return *n < 0;
      }
    }
    case TemplateKind::str_contains:
      return folded_text().find(c.text) != std::string_view::npos;
    case TemplateKind::str_starts:
      return folded_text().starts_with(c.text);
    case TemplateKind::str_ends:
      return folded_text().ends_with(c.text);
    case TemplateKind::str_regex:
      // The text is searched unfolded, because the compiled pattern already carries the choice
      // about case.
      return regex::search(*c.re, value_text(*v, scratch));
    case TemplateKind::str_is_empty:
      return text::is_blank(value_text(*v, scratch));
    case TemplateKind::date_is_today:
    case TemplateKind::date_is_weekend: {
      const std::optional<std::int64_t> day = parse_day(value_text(*v, scratch));
      if (!day) return false;
      // Settled before the clock is read, since the weekend depends on the field alone.
      if (c.kind == TemplateKind::date_is_weekend) {
        const int dow = LocalDateTime{*day, 0, 0}.day_of_week();
        return dow == 0 || dow == 6;
      }
      // The clock is read per row, so rows judged on either side of midnight are compared with
      // different days.
      const auto now = local_now();
      return now && now->days == *day;
    }
    case TemplateKind::date_is_past:
    case TemplateKind::date_is_future: {
      const auto t = parse_filter_date(value_text(*v, scratch));
      const auto now = local_now();
      if (!t || !now) return false;
      // Both comparisons are strict: a moment equal to now is neither past nor future.
      return c.kind == TemplateKind::date_is_past ? *t < *now : *t > *now;
    }
    case TemplateKind::date_range: {
      const auto t = parse_filter_date(value_text(*v, scratch));
      // Both bounds are inclusive, and a bound that was missing or did not read makes the range
      // reject every row.
      return t && c.from && c.to && *c.from <= *t && *t <= *c.to;
    }
  }
  return false;
}

// The verdict of an operator that compares texts: `folded` is the field's text, lower-cased when
// comparisons ignore case.
bool text_clause(const PreparedClause& c, std::string_view field_text, std::string_view folded) {
  switch (c.op) {
    case ClauseOp::eq:
      return folded == c.value;
    case ClauseOp::ne:
      return folded != c.value;
    case ClauseOp::in:
    case ClauseOp::not_in: {
      bool found = false;
      for (const std::string& item : c.list) found = found || item == folded;
      // An item counts only when it equals the whole text: with the list "a,b" the text "ab" is
      // not found.
      return c.op == ClauseOp::in ? found : !found;
    }
    case ClauseOp::contains:
      return folded.find(c.value) != std::string_view::npos;
    case ClauseOp::starts:
      return folded.starts_with(c.value);
    case ClauseOp::ends:
      return folded.ends_with(c.value);
    case ClauseOp::regex:
      // Takes the text as the field holds it; the pattern was compiled with the case choice.
      return regex::search(*c.re, field_text);
    default:
      // The number comparisons, the null tests and other never get here, as eval_clause answers
      // them itself.
      return true;
  }
}

ConditionVerdict verdict_of(bool b) { return b ? ConditionVerdict::yes : ConditionVerdict::no; }

// The field read as a number by the comparison operators: Ints and Floats, the usual fields,
// without the call that reads every kind.
std::optional<double> clause_number(const plan::Value& v) {
  // A double holds whole numbers exactly only up to 2^53, so the Int 9007199254740993 is compared
  // as 9007199254740992.
  if (const std::int64_t* i = v.get_if<std::int64_t>()) return static_cast<double>(*i);
  if (const double* f = v.get_if<double>()) return *f;
  return expr::value_as_float(v);
}

ConditionVerdict eval_clause(const PreparedClause& c, const plan::Row& row, NullBehavior null_behavior,
                             bool case_sensitive) {
  const plan::Value* v = present_value(row, c.field, c.slot);
  if (!v) {
    // The null tests answer before null_behavior is looked at, so asking whether a field is null
    // does not fail under "error".
    if (c.op == ClauseOp::is_null) return ConditionVerdict::yes;
    if (c.op == ClauseOp::not_null) return ConditionVerdict::no;
    if (null_behavior == NullBehavior::error) return ConditionVerdict::null_error;
    // Under empty_text the clause goes on with v still null: number comparisons answer no and the
    // text operators see an empty text, so == with an empty value says yes and != "x" says yes
    // too.
    if (null_behavior == NullBehavior::exclude) return ConditionVerdict::no;
  }
  // The comparisons of numbers and the null tests never look at the field's text: it is
  // rendered (and lower-cased) only for the operators that compare texts.
  switch (c.op) {
    case ClauseOp::lt:
    case ClauseOp::gt:
    case ClauseOp::le:
    case ClauseOp::ge: {
      // A clause value that is not a number makes the comparison false whichever way it points;
      // there is no fallback to comparing texts.
      if (!v || !c.number) return ConditionVerdict::no;
      const std::optional<double> n = clause_number(*v);
      if (!n) return ConditionVerdict::no;
      switch (c.op) {
        case ClauseOp::lt: return verdict_of(*n < *c.number);
        case ClauseOp::gt: return verdict_of(*n > *c.number);
        case ClauseOp::le: return verdict_of(*n <= *c.number);
        default: return verdict_of(*n >= *c.number);
      }
    }
    case ClauseOp::is_null:
      // Reached only with a value present, since the null case has returned above.
      return ConditionVerdict::no;
    case ClauseOp::not_null:
    case ClauseOp::other:
      return ConditionVerdict::yes;
    default:
      break;
  }
  std::string scratch;
  std::string_view field_text = v ? value_text(*v, scratch) : std::string_view();
  // Owns the lower-cased copy that folded views, so it has to live until text_clause has returned.
  std::string lowered;
  std::string_view folded = field_text;
  if (!case_sensitive) {
    lowered = text::to_lower(field_text);
    folded = lowered;
  }
  return verdict_of(text_clause(c, field_text, folded));
}

}  // namespace

// Adds the pattern to the error, and the callers put the condition's label in front of that.
Result<regex::Regex> compile_condition_regex(std::string_view pattern, bool case_sensitive) {
  auto re = regex::compile_checked(pattern, case_sensitive);
  if (!re) return make_error(fmt::format("invalid regex '{}': {}", pattern, re.error()));
  return std::move(*re);
}

// The formats are tried from the most specific to the plain date, and the first that reads wins.
// Text that fits none of them, or is blank, gives no date.
std::optional<LocalDateTime> parse_filter_date(std::string_view s) {
  std::string_view t = text::trim(s);
  if (t.empty()) return std::nullopt;
  if (auto r = datetime::parse_rfc3339(t)) return r->local;
  if (auto r = datetime::parse_datetime_with_format(t, "%Y-%m-%d %H:%M:%S")) return r;
  if (auto r = datetime::parse_datetime_with_format(t, "%Y-%m-%dT%H:%M:%S")) return r;
  return datetime::parse_date_with_format(t, "%Y-%m-%d");
}

// Works in two passes. The first makes one prepared condition per planned one, in the same order,
// because callers address them by index; the second fills them in. The first condition that cannot
// be prepared fails the whole filter.
Result<PreparedFilter> prepare_filter_conditions(const FilterPlan& plan) {
  PreparedFilter out;
  out.case_sensitive = plan.case_sensitive;
  // Any text other than "exclude" and "error" means that a null is treated as empty text.
  out.null_behavior = plan.null_behavior == "exclude" ? NullBehavior::exclude
                      : plan.null_behavior == "error" ? NullBehavior::error
                                                      : NullBehavior::empty_text;
  for (const FilterCondition& c : plan.conditions) {
    PreparedCondition p;
    p.label = c.label;
    // Compiled whatever the mode; only code mode insists on having it.
    if (c.expr) p.compiled = expr::compile_expr(*c.expr);
    out.conditions.push_back(std::move(p));
  }
  for (std::size_t i = 0; i < plan.conditions.size(); ++i) {
    const FilterCondition& c = plan.conditions[i];
    // This reference stays valid because the second pass adds nothing to out.conditions.
    PreparedCondition& p = out.conditions[i];
    if (c.mode == "template") {
      p.mode = PreparedCondition::Mode::templated;
      if (auto r = prepare_template(c, plan.case_sensitive, p); !r) return std::move(r).take_error();
    } else if (c.mode == "visual") {
      p.mode = PreparedCondition::Mode::visual;
      if (auto r = prepare_visual(c, plan.case_sensitive, p); !r) return std::move(r).take_error();
    } else if (c.mode == "code") {
      p.mode = PreparedCondition::Mode::code;
      // Checked once here so that filter_condition_verdict can dereference compiled for each row.
      if (!p.compiled) {
        return make_error(fmt::format(
            "condition '{}' is in code mode but carries no compiled TQEL expression — run the pipeline again from "
            "the studio",
            c.label));
      }
    } else {
      return make_error(fmt::format("condition '{}': unknown mode '{}'", c.label, c.mode));
    }
  }
  return out;
}

// The index is not checked and must be below the number of prepared conditions. null_field is
// written only when the verdict is null_error, so the caller should read it in that case alone.
ConditionVerdict filter_condition_verdict(const PreparedFilter& filter, std::size_t index, const plan::Row& row,
                                          const expr::Variables& variables, const std::string*& null_field) {
  const PreparedCondition& c = filter.conditions[index];
  switch (c.mode) {
    case PreparedCondition::Mode::code: {
      expr::EvalContext ctx(&variables);
      // The expression sees the row under the name kRowInput, beside the variables.
      ctx.add_input(expr::kRowInput, row);
      return verdict_of(engine::eval_condition(*c.compiled, ctx));
    }
    case PreparedCondition::Mode::templated:
      return verdict_of(eval_template(c, row, filter.case_sensitive));
    case PreparedCondition::Mode::visual:
      break;
  }
  // A visual condition without clauses accepts every row.
  if (c.clauses.empty()) return ConditionVerdict::yes;
  // Every clause is evaluated, so a null field under "error" fails even where the verdict is
  // already decided; clauses join left to right, without precedence.
  bool verdict = false;
  // For clauses that say yes, no, no, joined by OR and then AND, the steps are yes, then yes or no
  // = yes, then yes and no = no. Giving AND precedence would have ended in yes.
  for (std::size_t i = 0; i < c.clauses.size(); ++i) {
    const ConditionVerdict v = eval_clause(c.clauses[i], row, filter.null_behavior, filter.case_sensitive);
    if (v == ConditionVerdict::null_error) {
      // Points into the filter, not at a copy, so the name is readable only while the filter
      // lives.
      null_field = &c.clauses[i].field;
      return ConditionVerdict::null_error;
    }
    const bool yes = v == ConditionVerdict::yes;
    if (i == 0) {
      verdict = yes;
    } else if (c.clauses[i - 1].joins_next_with_or) {
      verdict = verdict || yes;
    } else {
      verdict = verdict && yes;
    }
  }
  return verdict_of(verdict);
}

std::string null_field_error(const std::string& field) { return fmt::format("Field '{}' is null", field); }

// For callers that want a plain yes or no: a null field under "error" becomes an error naming the
// field.
Result<bool> eval_filter_condition(const PreparedFilter& filter, std::size_t index, const plan::Row& row,
                                   const expr::Variables& variables) {
  const std::string* null_field = nullptr;
  const ConditionVerdict v = filter_condition_verdict(filter, index, row, variables, null_field);
  // The pointer is set whenever this verdict comes back, which makes the dereference valid here.
  if (v == ConditionVerdict::null_error) return make_error(null_field_error(*null_field));
  return v == ConditionVerdict::yes;
}

}  // namespace velmora::nodes::filter
