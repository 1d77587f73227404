/*
 * Renders the rows as an HTML table with inline styles, merging three sources of colour: the
 * palette, the conditional formats of the columns, and the dq result a row may carry. The columns
 * and the presence of a score column are settled before any row is drawn, because header, rows and
 * totals must have the same number of cells. Each row then gathers row-wide colours from all its
 * columns and hands its dq result on to the cells. A background set by a format wins over one from
 * the dq result.
 */
#include "nodes/report_generator/report_table.h"

#include <cmath>
#include <set>

#include <fmt/format.h>

#include "base/datetime.h"
#include "base/numbers.h"
#include "base/text.h"
#include "nodes/report_generator/report_text.h"
#include "plan/settings_record_reader.h"
#include "plan/value.h"

namespace velmora::nodes::report_generator {
namespace {

// The original value is kept as JSON, so it may be of any type; dq_cell_mark prints it in compact
// form.
Result<DQIssue> read_dq_issue(const plan::SettingsAt& at, const json::Json& v) {
  static constexpr plan::SettingsMember<DQIssue> kMembers[] = {
      {"field", plan::settings_text<DQIssue, &DQIssue::field>},
      {"severity", plan::settings_text<DQIssue, &DQIssue::severity>},
      {"message", plan::settings_text<DQIssue, &DQIssue::message>},
      {"action", plan::settings_optional_text<DQIssue, &DQIssue::action>},
      {"original", plan::settings_optional_json<DQIssue, &DQIssue::original>},
      {"repaired", plan::settings_bool<DQIssue, &DQIssue::repaired>},
  };
  static constexpr auto kRecord = plan::value_record("struct DQIssue", "struct DQIssue with 6 elements");
  return plan::read_settings_record<DQIssue>(at, v, kRecord, kMembers);
}

// None stands for a missing field as well as for one without a numeric reading, so the totals skip
// both.
std::optional<double> report_cell_number(const plan::Row& row, std::string_view field) {
  const plan::Value* v = plan::get_row_field(row, field);
  if (!v) return std::nullopt;
  return plan::numeric_reading(*v);
}

// The date of a "date" column's text, or none when no layout reads it.
std::optional<datetime::LocalDateTime> report_cell_date(std::string_view t) {
  // The text may be cut after ten bytes only where a character ends: a UTF-8 continuation byte has
  // 10 as its top two bits, which the mask tests. "2024-03-05T10:00:00Z" is read here as
  // 2024-03-05, without its time; the layouts below see only texts that fail this test.
  if (t.size() >= 10 && (t.size() == 10 || (static_cast<unsigned char>(t[10]) & 0xC0) != 0x80)) {
    if (auto d = datetime::parse_date_with_format(t.substr(0, 10), "%Y-%m-%d")) return d;
  }
  if (auto d = datetime::parse_datetime_with_format(t, "%Y-%m-%dT%H:%M:%S")) return d;
  if (auto r = datetime::parse_rfc3339(t)) return r->local;
  return std::nullopt;
}

std::string report_date_text(const datetime::LocalDateTime& d, std::string_view locale) {
  return datetime::format(d, locale == "it" ? "%d/%m/%Y" : "%m/%d/%Y").value_or(std::string());
}

// Returns plain text that the caller must escape. A null or missing field gives a dash. A value
// that cannot be read as the column's type is shown as its own text, so "n/a" stays "n/a" in a
// date column.
std::string report_cell_text(const plan::Row& row, const ColumnConfig& c, std::string_view locale) {
  const plan::Value* v = plan::get_row_field(row, c.field);
  if (!v || v->is_null()) return "\u2014";
  std::string t = plan::value_to_text(*v);
  if (c.type == "date") {
    if (auto d = report_cell_date(t)) return report_date_text(*d, locale);
    return t;
  }
  if (c.type == "number" || c.type == "currency") {
    const bool currency = c.type == "currency";
    if (auto x = plan::numeric_reading(*v)) return format_report_number(*x, locale, currency, currency);
  }
  return t;
}

std::string_view report_icon(std::string_view name) {
  if (name == "dot") return "\u25cf";
  if (name == "star") return "\u2605";
  if (name == "check") return "\u2713";
  if (name == "warning") return "\u26a0";
  if (name == "arrow_up") return "\u2191";
  if (name == "arrow_down") return "\u2193";
  return {};
}

std::string_view alignment_of(const ColumnConfig& c) {
  return c.type == "number" || c.type == "currency" ? "right" : "left";
}

// The style holds CSS declarations that each end in a semicolon, ready to be appended. The badge
// is finished HTML and must not be escaped again.
struct CellMark {
  std::string style;
  std::string badge;
};

// The first issue that names the column decides; later ones for the same field are not looked at.
std::optional<CellMark> dq_cell_mark(const DQResult& dq, const ColumnConfig& c, bool dark) {
  const DQIssue* issue = nullptr;
  for (const DQIssue& i : dq.issues) {
    if (i.field == c.field) {
      issue = &i;
      break;
    }
  }
  // A severity other than warn or error is marked only when the value was repaired.
  if (!issue || (issue->severity != "warn" && issue->severity != "error" && !issue->repaired)) return std::nullopt;
  CellMark mark;
  std::string_view badge_bg;
  std::string_view symbol;
  std::string title;
  // Repaired is tested before severity, so a repaired error gets the amber look instead of the red
  // one.
  if (issue->repaired) {
    mark.style = fill_template("background:{};color:{};border:1px solid {};",
                               {dark ? "#2a1a00" : "#fffbf0", dark ? "#ffb347" : "#d35400", "#f39c12"});
    badge_bg = "#f39c12";
    symbol = "\u2726";
    // Message "bad number", original "12a" and no action give: Riparato: bad number (era: "12a") →
    // repair. The JSON quotes would close the title attribute, so the text is escaped below.
    const std::string was = issue->original ? fmt::format(" (era: {})", json::to_compact(*issue->original)) : "";
    title = fmt::format("Riparato: {}{} \u2192 {}", issue->message, was, issue->action.value_or("repair"));
  } else if (issue->severity == "warn") {
    mark.style = fill_template("background:{};color:{};", {dark ? "#2a1a00" : "#fffbf0", dark ? "#ffb347" : "#d35400"});
    badge_bg = "#f39c12";
    symbol = "\u26a0";
    title = issue->message;
  } else {
    badge_bg = dark ? "#ff5f57" : "#e74c3c";
    mark.style = fill_template("background:{};color:{};border:1px solid {};",
                               {dark ? "#2a0a0a" : "#fff0f0", dark ? "#ff6b6b" : "#c0392b", badge_bg});
    symbol = "!";
    title = issue->message;
  }
  mark.badge = fill_template(
      "<span title=\"{}\" style=\"display:inline-block;margin-left:5px;font-size:10px;padding:1px 4px;"
      "border-radius:3px;background:{};color:#fff;cursor:help\">{}</span>",
      {escape_html(title), badge_bg, symbol});
  return mark;
}

std::string render_table_cell(const plan::Row& row, const ColumnConfig& c, const std::optional<DQResult>& dq,
                              const ReportSettings& s, const ReportColours& colours) {
  const CellStyle rule = match_cell_style(row, c.field, c.rules, colours.dark);
  std::optional<CellMark> mark;
  if (dq) mark = dq_cell_mark(*dq, c, colours.dark);
  std::string extra;
  if (rule.cell_bg) extra += fmt::format("background:{};", *rule.cell_bg);
  if (rule.cell_text) extra += fmt::format("color:{};", *rule.cell_text);
  if (rule.border) extra += fmt::format("border-left:3px solid {};", *rule.border);
  // A format that sets the cell background suppresses the issue's whole style, yet the badge
  // remains. If the format sets only a text colour, the issue's style comes later in the attribute
  // and its colour wins.
  if (mark && !rule.cell_bg) extra += mark->style;
  const std::string style = fill_template("padding:9px 14px;text-align:{};border-bottom:1px solid {};font-size:13px;{}",
                                          {alignment_of(c), colours.palette.border_line(), extra});
  // The icon is one of report_icon's fixed symbols and goes in unescaped, unlike the cell text.
  const std::string icon = rule.icon ? *rule.icon + " " : std::string();
  return fill_template("<td style=\"{}\">{}{}{}</td>",
                       {style, icon, escape_html(report_cell_text(row, c, s.locale)), mark ? mark->badge : ""});
}

std::string render_table_row(const plan::Row& row, std::size_t i, const std::vector<ColumnConfig>& columns,
                             bool score_column, const ReportSettings& s, const ReportColours& colours) {
  const bool dark = colours.dark;
  std::optional<std::string> row_bg;
  std::optional<std::string> row_text;
  // Later columns override earlier ones, separately for background and text. If the first sets
  // both and the second only a background, the row gets the second's background with the first's
  // text colour.
  for (const ColumnConfig& c : columns) {
    CellStyle m = match_cell_style(row, c.field, c.rules, dark);
    if (m.row_bg) row_bg = std::move(m.row_bg);
    if (m.row_text) row_text = std::move(m.row_text);
  }
  const std::optional<DQResult> dq = read_dq_result(row, s.dq_field);
  std::string extra;
  if (dq) {
    // An invalid row gets the red top line in any case, but the red fill only when no format set a
    // row background; a text colour from a format is then replaced too.
    if (!dq->valid) {
      extra = fmt::format("border-top:2px solid {};", dark ? "#ff5f57" : "#e74c3c");
      if (!row_bg) {
        row_bg = dark ? "#2a0a0a" : "#fff0f0";
        row_text = dark ? "#ff6b6b" : "#c0392b";
      }
    } else if (dq->level == "warn" || dq->repaired) {
      // A valid row with a warning or a repair keeps its text colour; its top line changes, and
      // its background if no format set one.
      extra = "border-top:1px solid #f39c12;";
      if (!row_bg) row_bg = dark ? "#2a1a00" : "#fffbf0";
    }
  }
  const std::string bg = row_bg.value_or(std::string(i % 2 == 0 ? colours.palette.row_even() : colours.palette.row_odd()));
  const std::string fg = row_text.value_or(std::string(colours.palette.body_text()));
  std::string cells;
  for (const ColumnConfig& c : columns) cells += render_table_cell(row, c, dq, s, colours);
  std::string score;
  if (score_column) {
    // A row without a dq result still needs this cell, or it would be one short of the header.
    if (!dq) {
      score = fill_template(
          "<td style=\"padding:9px 14px;text-align:center;border-bottom:1px solid {};color:#999\">\u2014</td>",
          {colours.palette.border_line()});
    } else {
      // The colour follows the raw score and the text the rounded one: 0.796 shows 80% in amber,
      // being below 0.8. NaN fails both comparisons, so it is red and shows 0%.
      const std::string_view colour = dq->score >= 0.8 ? "#27ae60" : dq->score >= 0.6 ? "#f39c12" : "#e74c3c";
      // NaN is replaced before rounding, and the saturating conversion below handles scores beyond
      // the integer range, where a plain cast would be undefined.
      const double scaled = std::isnan(dq->score) ? 0.0 : std::round(dq->score * 100);
      score = fill_template(
          "<td style=\"padding:9px 14px;text-align:center;border-bottom:1px solid {}\"><span style=\"font-size:11px;"
          "font-weight:700;color:{}\">{}%{}</span></td>",
          {colours.palette.border_line(), colour, std::to_string(numbers::saturating_to_i64(scaled)),
           dq->repaired ? " \u2726" : ""});
    }
  }
  return fill_template("<tr style=\"background:{};color:{};{}\">{}{}</tr>", {bg, fg, extra, cells, score});
}

std::string render_totals_row(const std::vector<plan::Row>& rows, const std::vector<ColumnConfig>& columns,
                              bool score_column, const ReportSettings& s, const ReportColours& colours) {
  std::string cells;
  for (const ColumnConfig& c : columns) {
    const std::string total = c.total.value_or("none");
    std::string text;
    if (total == "count") {
      text = std::to_string(rows.size());
    } else if (total == "sum" || total == "avg") {
      // Cells without a numeric reading are left out of both the sum and the divisor: 10, a null
      // and 20 give sum 30 and avg 15, while count gives 3. With no number at all the cell stays
      // blank instead of showing 0.
      double sum = 0;
      std::size_t n = 0;
      for (const plan::Row& r : rows) {
        if (auto x = report_cell_number(r, c.field)) {
          sum += *x;
          ++n;
        }
      }
      if (n > 0) text = format_report_number(total == "sum" ? sum : sum / static_cast<double>(n), s.locale);
    }
    cells += fill_template(
        "<td style=\"padding:10px 14px;text-align:{};font-weight:700;border-top:2px solid {};color:{}\">{}</td>",
        {alignment_of(c), colours.accent, colours.palette.body_text(), escape_html(text)});
  }
  // The blank cell keeps this row as wide as the others when there is a score column.
  if (score_column) cells += fill_template("<td style=\"border-top:2px solid {}\"></td>", {colours.accent});
  return fill_template("<tr style=\"background:{}\">{}</tr>", {colours.palette.row_even(), cells});
}

}  // namespace

// None covers a missing or null field, a value that is neither object nor array, and a record that
// cannot be read. Such a row is drawn without dq marks and no error is raised.
std::optional<DQResult> read_dq_result(const plan::Row& row, std::string_view dq_field) {
  const plan::Value* v = plan::get_row_field(row, dq_field);
  if (!v || v->is_null()) return std::nullopt;
  const json::Json doc = plan::value_to_json(*v);
  if (!doc.is_object() && !doc.is_array()) return std::nullopt;
  static constexpr plan::SettingsMember<DQResult> kMembers[] = {
      {"score", plan::settings_number<DQResult, &DQResult::score>},
      {"valid", plan::settings_bool<DQResult, &DQResult::valid>},
      {"level", plan::settings_text<DQResult, &DQResult::level>},
      {"repaired", plan::settings_bool<DQResult, &DQResult::repaired>},
      {"issues", plan::settings_list<DQResult, DQIssue, &DQResult::issues, read_dq_issue>},
  };
  static constexpr auto kRecord = plan::value_record("struct DQResult", "struct DQResult with 5 elements");
  auto r = plan::read_settings_record<DQResult>(plan::SettingsAt{}, doc, kRecord, kMembers);
  if (!r) return std::nullopt;
  return std::move(*r);
}

bool rule_condition_holds(const plan::Row& row, std::string_view field, const CellRule& rule) {
  const plan::Value* v = plan::get_row_field(row, field);
  const std::string raw = v ? plan::value_to_text(*v) : std::string();
  // A missing field, a null and an empty text all count as empty for is_null and not_null.
  const bool empty = !v || v->is_null() || raw.empty();
  const std::string& c = rule.condition;
  if (c == "is_null") return empty;
  if (c == "not_null") return !empty;
  if (c == "lt" || c == "gt" || c == "lte" || c == "gte") {
    // An ordering needs a number on both sides; otherwise it does not hold, so a cell without a
    // numeric reading fails lt and gte alike.
    const std::optional<double> cell = v ? plan::numeric_reading(*v) : std::nullopt;
    const auto parsed = numbers::parse_float(rule.value);
    if (!cell || !parsed) return false;
    const double a = *cell;
    const double b = parsed->value;
    if (c == "lt") return a < b;
    if (c == "gt") return a > b;
    if (c == "lte") return a <= b;
    return a >= b;
  }
  // An unknown condition does not hold. The remaining ones compare lower-cased texts, so "1.0"
  // does not equal "1". A missing field compares as empty text: neq "x" holds for it, and contains
  // with an empty value holds for every cell.
  if (c != "eq" && c != "neq" && c != "contains") return false;
  const std::string cell_text = text::to_lower(raw);
  const std::string rule_text = text::to_lower(rule.value);
  if (c == "eq") return cell_text == rule_text;
  if (c == "neq") return cell_text != rule_text;
  return cell_text.find(rule_text) != std::string::npos;
}

CellStyle match_cell_style(const plan::Row& row, std::string_view field, const std::vector<CellRule>& rules, bool dark) {
  CellStyle out;
  const CellRule* match = nullptr;
  // The first rule that holds decides, so order matters. With lt 10 as danger before lt 100 as
  // warning, 5 is danger and 50 a warning; swapped, both would be warnings.
  for (const CellRule& r : rules) {
    if (rule_condition_holds(row, field, r)) {
      match = &r;
      break;
    }
  }
  if (!match) return out;
  std::optional<std::string> bg;
  std::optional<std::string> fg;
  std::optional<std::string> border;
  const std::string& st = match->style;
  if (st == "info") {
    bg = dark ? "#0a1a2a" : "#f0f8ff", fg = dark ? "#4a9eff" : "#1a5276", border = "#2980b9";
  } else if (st == "success") {
    bg = dark ? "#0a2a15" : "#f0fff4", fg = dark ? "#3ddc84" : "#1e8449", border = "#27ae60";
  } else if (st == "warning") {
    bg = dark ? "#2a1a00" : "#fffbf0", fg = dark ? "#ffb347" : "#d35400", border = "#f39c12";
  } else if (st == "danger") {
    bg = dark ? "#2a0a0a" : "#fff0f0", fg = dark ? "#ff6b6b" : "#c0392b", border = dark ? "#ff5f57" : "#e74c3c";
  } else if (st == "custom") {
    // An empty colour, such as one refused while parsing, stays unset, so the row or palette
    // colour shows through.
    if (match->bg_color && !match->bg_color->empty()) bg = *match->bg_color;
    if (match->text_color && !match->text_color->empty()) fg = *match->text_color;
  }
  // A row target carries no border, but the icon is set below for either target and appears in the
  // rule's own cell.
  if (match->target == "row") {
    out.row_bg = std::move(bg);
    out.row_text = std::move(fg);
  } else {
    out.cell_bg = std::move(bg);
    out.cell_text = std::move(fg);
    out.border = std::move(border);
  }
  if (const std::string_view icon = report_icon(match->icon); !icon.empty()) out.icon = std::string(icon);
  return out;
}

std::string render_report_table(const std::vector<plan::Row>& rows, const ReportSettings& s, const ReportColours& colours) {
  if (rows.empty()) return "<p style=\"color:#999;font-style:italic\">No data available.</p>";
  const std::vector<ColumnConfig> columns = effective_report_columns(s.columns, rows, s.dq_field);
  // One readable dq result is enough to give every row a score cell, so the scan stops at the
  // first.
  bool score_column = false;
  for (const plan::Row& r : rows) {
    if (read_dq_result(r, s.dq_field)) {
      score_column = true;
      break;
    }
  }
  const std::string header_style = fill_template(
      "padding:10px 14px;text-align:left;background:{};color:{};font-size:12px;font-weight:700;"
      "text-transform:uppercase;letter-spacing:.05em;white-space:nowrap;border-bottom:2px solid {}",
      {colours.primary, colours.palette.header_text(), colours.accent});
  std::string header;
  for (const ColumnConfig& c : columns) {
    const std::string label = c.label.empty() ? label_from_field(c.field) : c.label;
    header += fill_template("<th style=\"{}\">{}</th>", {header_style, escape_html(label)});
  }
  // The second text-align comes later in the attribute and overrides the left alignment of
  // header_style.
  if (score_column) header += fill_template("<th style=\"{};width:60px;text-align:center\">DTS</th>", {header_style});
  std::string body;
  for (std::size_t i = 0; i < rows.size(); ++i) body += render_table_row(rows[i], i, columns, score_column, s, colours);
  std::string totals;
  // An absent total and "none" count the same; a single column with another value brings the
  // totals row, where the other columns get blank cells.
  const bool any_total = std::any_of(columns.begin(), columns.end(),
                                     [](const ColumnConfig& c) { return c.total && *c.total != "none"; });
  if (any_total) totals = render_totals_row(rows, columns, score_column, s, colours);
  return fill_template(
      "<table style=\"width:100%;border-collapse:collapse;border:1px solid {}\"><thead><tr>{}</tr></thead><tbody>{}{}"
      "</tbody></table>",
      {colours.palette.border_line(), header, body, totals});
}

}  // namespace velmora::nodes::report_generator
