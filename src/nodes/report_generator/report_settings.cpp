/*
 * Turns a node's props into the settings, columns and colours the renderers work with. Props are
 * read with defaults, and the column list arrives as JSON text that is accepted as a whole or not
 * at all. Colours are filtered here because later code writes them straight into style attributes.
 * When no configured column names a field, columns are derived from the first row, so an
 * unreadable list still yields a table.
 */
#include "nodes/report_generator/report_settings.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "nodes/report_generator/report_text.h"
#include "plan/settings_record_reader.h"

namespace velmora::nodes::report_generator {
namespace {

using plan::SettingsAt;
using plan::SettingsMember;

// The table pairs each JSON key with its struct member, so bgColor lands in bg_color. A key added
// here also belongs in kRule below, or its repeats go unnoticed.
Result<CellRule> read_cell_rule(const SettingsAt& at, const json::Json& v) {
  static constexpr SettingsMember<CellRule> kMembers[] = {
      {"condition", plan::settings_text<CellRule, &CellRule::condition>},
      {"value", plan::settings_text<CellRule, &CellRule::value>},
      {"target", plan::settings_text<CellRule, &CellRule::target>},
      {"style", plan::settings_text<CellRule, &CellRule::style>},
      {"icon", plan::settings_text<CellRule, &CellRule::icon>},
      {"bgColor", plan::settings_optional_text<CellRule, &CellRule::bg_color>},
      {"textColor", plan::settings_optional_text<CellRule, &CellRule::text_color>},
  };
  static constexpr auto kRecord = plan::value_record("struct CellRule", "struct CellRule with 7 elements");
  return plan::read_settings_record<CellRule>(at, v, kRecord, kMembers);
}

// read_cell_rule serves as the element reader for the nested rules. Keys added here also belong in
// kColumn below.
Result<ColumnConfig> read_column_config(const SettingsAt& at, const json::Json& v) {
  static constexpr SettingsMember<ColumnConfig> kMembers[] = {
      {"field", plan::settings_text<ColumnConfig, &ColumnConfig::field>},
      {"label", plan::settings_text<ColumnConfig, &ColumnConfig::label>},
      {"type", plan::settings_text<ColumnConfig, &ColumnConfig::type>},
      {"total", plan::settings_optional_text<ColumnConfig, &ColumnConfig::total>},
      {"rules", plan::settings_list<ColumnConfig, CellRule, &ColumnConfig::rules, read_cell_rule>},
  };
  static constexpr auto kRecord = plan::value_record("struct ColumnConfig", "struct ColumnConfig with 5 elements");
  return plan::read_settings_record<ColumnConfig>(at, v, kRecord, kMembers);
}

// A repeated member of a column ("/0/field") or of a rule ("/0/rules/1/style") makes the list
// unreadable; repeats of members nobody reads do not matter.
bool repeats_a_report_member(const std::string& pointer) {
  static constexpr std::string_view kColumn[] = {"field", "label", "type", "total", "rules"};
  static constexpr std::string_view kRule[] = {"condition", "value",   "target",   "style",
                                                "icon",      "bgColor", "textColor"};
  // Splits the pointer at its slashes: "/0/rules/1/style" gives 0, rules, 1 and style. Two parts
  // name a member of a column, four parts with "rules" second a member of a rule; other depths are
  // ignored.
  std::vector<std::string_view> parts;
  std::string_view rest(pointer);
  while (!rest.empty() && rest.front() == '/') {
    rest.remove_prefix(1);
    const std::size_t slash = rest.find('/');
    // Without a further slash the count is npos, and substr then takes all that is left.
    parts.push_back(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (parts.size() == 2) return std::find(std::begin(kColumn), std::end(kColumn), parts[1]) != std::end(kColumn);
  if (parts.size() == 4 && parts[1] == "rules")
    return std::find(std::begin(kRule), std::end(kRule), parts[3]) != std::end(kRule);
  return false;
}

// A refused colour becomes an empty text, which match_cell_style treats like an absent one.
void drop_unsafe_colour(std::optional<std::string>& colour) {
  if (colour && !is_safe_css_colour(*colour)) colour = std::string();
}

}  // namespace

// With no semicolon, colon, quote or slash let through, the text cannot end its declaration or its
// attribute. An empty text passes, so callers test for that themselves.
bool is_safe_css_colour(std::string_view colour) {
  for (char c : colour) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' ||
                    c == '(' || c == ')' || c == ',' || c == '.' || c == '%' || c == ' ' || c == '-';
    if (!ok) return false;
  }
  // The only functions are the colour ones: url() and its kin would load something.
  const std::size_t open = colour.find('(');
  if (open == std::string_view::npos) return colour.find(')') == std::string_view::npos;
  const std::string name = text::ascii_lower(text::trim(colour.substr(0, open)));
  const bool colour_function = name == "rgb" || name == "rgba" || name == "hsl" || name == "hsla";
  // There must be one opening bracket, and the first closing one must be the last character:
  // "rgb(1, 2, 3)" passes, while "rgb(1,2,3) x" and a nested call do not.
  return colour_function && colour.find('(', open + 1) == std::string_view::npos &&
         colour.find(')') == colour.size() - 1;
}

std::vector<ColumnConfig> parse_report_columns(std::string_view text) {
  std::vector<std::string> repeated;
  auto doc = json::parse(text, &repeated);
  if (!doc) return {};
  // One repeated known member discards the whole list instead of choosing between its two values.
  if (std::any_of(repeated.begin(), repeated.end(), repeats_a_report_member)) return {};
  auto columns = plan::read_settings_list<ColumnConfig>(SettingsAt{}, *doc, read_column_config);
  if (!columns) return {};
  for (ColumnConfig& c : *columns) {
    for (CellRule& r : c.rules) {
      drop_unsafe_colour(r.bg_color);
      drop_unsafe_colour(r.text_color);
    }
  }
  return std::move(*columns);
}

ReportSettings read_report_settings(const plan::NodeSpec& spec) {
  ReportSettings s;
  s.output_format = plan::read_prop_text(spec, "outputFormat", "html");
  s.template_id = plan::read_prop_text(spec, "templateId", "table");
  s.title = plan::read_prop_text(spec, "reportTitle", "Report");
  s.subtitle = plan::read_prop_text(spec, "reportSubtitle", "");
  s.filename = plan::read_prop_text(spec, "filename", "report");
  s.color_theme = plan::read_prop_text(spec, "colorTheme", "blue");
  s.primary_color = plan::read_prop_text(spec, "primaryColor", "");
  s.accent_color = plan::read_prop_text(spec, "accentColor", "");
  s.locale = plan::read_prop_text(spec, "locale", "it");
  s.dq_field = plan::read_prop_text(spec, "dqField", "_dq");
  // The prop holds JSON as text, hence the "[]" default.
  s.columns = parse_report_columns(plan::read_prop_text(spec, "columns", "[]"));
  s.kpi_fields = plan::read_prop_list(spec, "kpiFields");
  s.chart_x_field = plan::read_prop_text(spec, "chartXField", "");
  s.chart_y_field = plan::read_prop_text(spec, "chartYField", "");
  s.chart_title = plan::read_prop_text(spec, "chartTitle", "");
  // With y "revenue" and x "region" the title becomes "revenue by region"; with only one of the
  // two fields set it stays empty.
  if (s.chart_title.empty() && !s.chart_x_field.empty() && !s.chart_y_field.empty())
    s.chart_title = fmt::format("{} by {}", s.chart_y_field, s.chart_x_field);
  return s;
}

std::vector<std::string> sorted_field_names(const std::vector<plan::Row>& rows, std::string_view dq_field) {
  std::vector<std::string> names;
  if (rows.empty()) return names;
  // Fields that appear only in later rows are not found. The byte order of the sort puts "Zone"
  // before "area".
  for (const std::string& n : rows.front().names())
    if (n != dq_field) names.push_back(n);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<ColumnConfig> effective_report_columns(const std::vector<ColumnConfig>& configured,
                                                   const std::vector<plan::Row>& rows, std::string_view dq_field) {
  // One named field is enough to take the configured list whole, including entries whose field is
  // empty.
  if (std::any_of(configured.begin(), configured.end(), [](const ColumnConfig& c) { return !c.field.empty(); }))
    return configured;
  std::vector<ColumnConfig> derived;
  for (std::string& name : sorted_field_names(rows, dq_field)) {
    ColumnConfig c;
    // The label has to be made before the name is moved into the field.
    c.label = label_from_field(name);
    c.field = std::move(name);
    c.type = "text";
    c.total = "none";
    derived.push_back(std::move(c));
  }
  return derived;
}

ReportColours select_report_colours(const ReportSettings& s) {
  // Each palette lists its colours in the slot order of ReportPalette's accessors; position alone
  // tells them apart.
  static constexpr ReportPalette kBlue{{"#4a9eff", "#1a3a6a", "#ffffff", "#ffffff", "#e8f0fa", "#c8d4e8", "#1a2535",
                                        "#f4f7fb"}};
  static constexpr ReportPalette kGreen{{"#3ddc84", "#1a4a2a", "#ffffff", "#ffffff", "#e8f8f0", "#c8e8d0", "#1a2a1e",
                                         "#f4fbf7"}};
  static constexpr ReportPalette kOrange{{"#ffb347", "#4a1a00", "#ffffff", "#ffffff", "#fff4e8", "#e8d0c0",
                                          "#2a1a00", "#fffaf4"}};
  static constexpr ReportPalette kDark{{"#4a9eff", "#1a2030", "#c8d4f0", "#161b27", "#1e2535", "#2a3349", "#c8d4f0",
                                        "#0f1117"}};
  ReportColours c;
  // An unknown theme falls back to blue, and so does "custom", which takes its remaining colours
  // from there.
  c.palette = s.color_theme == "green" ? kGreen : s.color_theme == "orange" ? kOrange : s.color_theme == "dark" ? kDark : kBlue;
  const bool custom = s.color_theme == "custom";
  // A custom colour that is empty or refused gives way to the blue palette's own, #1a3a6a here and
  // #4a9eff for the accent.
  c.primary = custom && !s.primary_color.empty() && is_safe_css_colour(s.primary_color) ? s.primary_color
                                                                                        : std::string(c.palette.header_band());
  c.accent = custom && !s.accent_color.empty() && is_safe_css_colour(s.accent_color) ? s.accent_color
                                                                                     : std::string(c.palette.accent_base());
  // Dark is recognised by a page colour that only kDark has. Changing that palette entry without
  // this literal would give the dark theme the light cell colours.
  c.dark = c.palette.page_bg() == "#0f1117";
  return c;
}

}  // namespace velmora::nodes::report_generator
