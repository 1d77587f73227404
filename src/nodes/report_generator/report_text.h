#pragma once
// The text pieces every part of the HTML report shares: the small template filler (its CSS
// holds many literal braces, so only "{}", "{N}" and "{:.N}" are placeholders), HTML escaping,
// truncation by characters and the locale's number display.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace velmora::nodes::report_generator {

// One template argument: a text, or a number for the "{:.N}" placeholders.
struct TemplateArg {
  TemplateArg(std::string_view t) : text(t) {}  // NOLINT(google-explicit-constructor)
  TemplateArg(const std::string& t) : text(t) {}  // NOLINT(google-explicit-constructor)
  TemplateArg(const char* t) : text(t) {}  // NOLINT(google-explicit-constructor)
  TemplateArg(double n) : number(n), is_number(true) {}  // NOLINT(google-explicit-constructor)
  std::string_view text;
  double number = 0;
  bool is_number = false;
};

// "{}" takes the argument after the previous placeholder's, "{N}" argument N, "{:.N}" the next
// argument as a number with N fraction digits; any other brace is literal. A missing argument
// writes nothing.
std::string fill_template(std::string_view tpl, std::initializer_list<TemplateArg> args);

// x with exactly `digits` fraction digits, rounded exactly (ties to even on the binary value),
// a full stop, no grouping; "NaN", "inf" and "-inf" for the values that are not finite.
std::string fixed_number(double x, int digits);

// & < > and the double quote as entities; apostrophes stay (every attribute is double-quoted).
std::string escape_html(std::string_view text);

// At most n characters: a longer text becomes its first n - 1 characters and "…".
std::string truncate_text(std::string_view text, std::size_t n);

// "1.234,50" for locale "it", "1,234.50" otherwise; two fraction digits when asked or when x
// has a fraction; currency as "{} €" (it) or "${}".
std::string format_report_number(double x, std::string_view locale, bool two_decimals = false, bool currency = false);

// "_" turned into a space, then upper-cased (Unicode): the label a column derives from its field.
std::string label_from_field(std::string_view field);

}  // namespace velmora::nodes::report_generator
