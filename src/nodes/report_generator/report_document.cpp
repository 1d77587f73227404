/*
 * Assembles the HTML report as one string. The header texts are prepared first, the body is chosen
 * by template id (KPI cards, a chart, the table or a mix of them), and the page skeleton is filled
 * last. Cards are built one field at a time, each over the full row list. Nothing is kept here
 * between calls; rows, settings, colours and the date all come in as arguments.
 */
#include "nodes/report_generator/report_document.h"

#include <set>

#include "nodes/report_generator/report_charts.h"
#include "nodes/report_generator/report_table.h"
#include "nodes/report_generator/report_text.h"
#include "plan/value.h"

namespace velmora::nodes::report_generator {
namespace {

// Numbered slots refer to positions in build_html_report's value list: 1 is the title, 6 the
// header text colour, 7 the subtitle block, so a value inserted earlier in that list shifts them.
// The 70 after slot 6 is an alpha pair, turning #ffffff into #ffffff70, which works only while
// that colour is six hex digits. The CSS braces are single, so this text cannot go through
// fmt::format.
constexpr std::string_view kSkeleton =
    "<!DOCTYPE html>\n"
    "<html lang=\"{}\"><head><meta charset=\"UTF-8\"/>\n"
    "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"/>\n"
    "<title>{}</title>\n"
    "<style>*{box-sizing:border-box;margin:0;padding:0}\n"
    "body{font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',Helvetica,sans-serif;background:{};color:{};"
    "padding:24px}\n"
    ".report{max-width:980px;margin:0 auto;background:{};border-radius:12px;overflow:hidden;"
    "box-shadow:0 4px 24px rgba(0,0,0,.12)}\n"
    ".rh{padding:22px 28px;background:{};display:flex;justify-content:space-between;align-items:center;gap:16px;"
    "flex-wrap:wrap}\n"
    ".rt{font-size:22px;font-weight:700;color:{}}\n"
    ".rm{text-align:right;font-size:11px;color:{6}70;line-height:1.6}\n"
    ".rb{padding:28px}\n"
    "@media print{body{background:#fff;padding:0}.report{box-shadow:none;border-radius:0}}</style></head>\n"
    "<body><div class=\"report\">\n"
    "<div class=\"rh\"><div><div class=\"rt\">{1}</div>{7}</div>\n"
    "<div class=\"rm\"><div>{}</div><div>{} rows</div></div></div>\n"
    "<div class=\"rb\">{}</div></div></body></html>";

// A card is numeric only when every non-null value reads as a number; a single other value turns
// it into a count of distinct texts. 10, 20 and a null give 30 with average 15 and N 2, while 10,
// 20 and "x" give 3 unique values.
std::string render_kpi_card(const std::vector<plan::Row>& rows, const std::string& field, const ReportSettings& s,
                            const ReportColours& colours) {
  std::vector<const plan::Value*> values;
  for (const plan::Row& r : rows) {
    const plan::Value* v = plan::get_row_field(r, field);
    if (v && !v->is_null()) values.push_back(v);
  }
  // Without values the card takes the distinct branch and shows 0, which also keeps the average
  // from dividing by zero.
  bool numeric = !values.empty();
  double sum = 0;
  for (const plan::Value* v : values) {
    const auto x = plan::numeric_reading(*v);
    if (!x) {
      numeric = false;
      break;
    }
    sum += *x;
  }
  std::string value_text;
  std::string note;
  if (numeric) {
    value_text = format_report_number(sum, s.locale);
    note = "Average: " + format_report_number(sum / static_cast<double>(values.size()), s.locale) + " \u00b7 N: " +
           std::to_string(values.size());
  } else {
    std::set<std::string> distinct;
    for (const plan::Value* v : values) distinct.insert(plan::value_to_text(*v));
    value_text = std::to_string(distinct.size());
    note = "Unique values: " + value_text;
  }
  std::string label = field;
  for (char& c : label)
    if (c == '_') c = ' ';
  return fill_template(
      "<div style=\"flex:1;min-width:150px;padding:18px 20px;background:{};border-radius:8px;border-left:4px solid {};"
      "box-shadow:0 2px 8px rgba(0,0,0,.1)\"><div style=\"font-size:10px;color:rgba(255,255,255,.6);"
      "text-transform:uppercase;letter-spacing:.07em;margin-bottom:8px;font-weight:600\">{}</div><div "
      "style=\"font-size:26px;font-weight:700;color:{1};margin-bottom:4px\">{3}</div><div style=\"font-size:11px;"
      "color:rgba(255,255,255,.5)\">{}</div></div>",
      {colours.primary, colours.accent, escape_html(label), escape_html(value_text), escape_html(note)});
}

// An id that matches none of the names tested here, such as "table", ends at the plain table.
std::string report_body(const std::vector<plan::Row>& rows, const ReportSettings& s, const ReportColours& colours) {
  const std::string& t = s.template_id;
  if (t == "summary") return build_kpi_section(rows, s, colours);
  if (t == "bar_chart") return render_bar_chart(rows, s, colours);
  if (t == "line_chart") return render_line_chart(rows, s, colours);
  if (t == "pie_chart") return render_pie_chart(rows, s, colours);
  if (t == "mixed") {
    return fill_template(
        "{}{}<div style=\"margin-top:28px\"><div style=\"font-size:14px;font-weight:600;color:{};margin-bottom:12px\">"
        "Dati dettagliati</div>{}</div>",
        {build_kpi_section(rows, s, colours), render_bar_chart(rows, s, colours), colours.dark ? "#c8d4f0" : "#333",
         render_report_table(rows, s, colours)});
  }
  return render_report_table(rows, s, colours);
}

}  // namespace

std::string build_kpi_section(const std::vector<plan::Row>& rows, const ReportSettings& s, const ReportColours& colours) {
  if (rows.empty()) return {};
  std::vector<std::string> fields = s.kpi_fields;
  // Only this fallback is cut to four cards, the first four names in byte order. Configured fields
  // all get a card, and one without values shows 0.
  if (fields.empty()) {
    fields = sorted_field_names(rows, s.dq_field);
    if (fields.size() > 4) fields.resize(4);
  }
  std::string cards;
  for (const std::string& f : fields) cards += render_kpi_card(rows, f, s, colours);
  return fill_template("<div style=\"display:flex;flex-wrap:wrap;gap:14px;margin-bottom:24px\">{}</div>", {cards});
}

std::string build_html_report(const std::vector<plan::Row>& rows, const ReportSettings& s, const ReportColours& colours,
                              const datetime::LocalDateTime& today) {
  const std::string title = escape_html(s.title);
  // An empty subtitle leaves no div behind.
  const std::string subtitle =
      s.subtitle.empty() ? std::string()
                         : fill_template("<div style=\"font-size:13px;color:{}90;margin-top:4px\">{}</div>",
                                         {colours.palette.header_text(), escape_html(s.subtitle)});
  // 5 March 2024 reads 05/03/2024 for "it" and 03/05/2024 for every other locale; a date that
  // cannot be formatted leaves its place blank.
  const std::string date =
      datetime::format(today, s.locale == "it" ? "%d/%m/%Y" : "%m/%d/%Y").value_or(std::string());
  // The locale lands in an attribute: escaped, it cannot close it.
  return fill_template(kSkeleton, {escape_html(s.locale), title, colours.palette.page_bg(), colours.palette.body_text(),
                                   colours.dark ? "#161b27" : "#ffffff", colours.primary,
                                   colours.palette.header_text(), subtitle, date, std::to_string(rows.size()),
                                   report_body(rows, s, colours)});
}

}  // namespace velmora::nodes::report_generator
