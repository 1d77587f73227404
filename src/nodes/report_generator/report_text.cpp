/*
 * Builds the display strings of the report without keeping any state between calls. Numbers pass
 * through fixed_number first: fill_template places its result in the markup as it is, while
 * format_report_number splits it at the full stop, groups the integer digits and puts sign and
 * currency back around them. Truncation steps over whole characters, not bytes.
 */
#include "nodes/report_generator/report_text.h"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "formats/xml_writing.h"

namespace velmora::nodes::report_generator {

std::string fixed_number(double x, int digits) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  return fmt::format("{:.{}f}", x, digits);
}

std::string fill_template(std::string_view tpl, std::initializer_list<TemplateArg> args) {
  const std::vector<TemplateArg> list(args);
  std::string out;
  out.reserve(tpl.size() + 64);
  std::size_t next = 0;
  std::size_t pos = 0;
  while (pos < tpl.size()) {
    const char c = tpl[pos];
    if (c != '{') {
      out.push_back(c);
      ++pos;
      continue;
    }
    // The nearest closing brace decides what this brace is. In "a{color:{}}" the first candidate
    // is "color:{", so only the opening brace is copied and scanning resumes just after it, which
    // lets the inner "{}" still be found.
    const std::size_t close = tpl.find('}', pos + 1);
    if (close == std::string_view::npos) {
      out.append(tpl.substr(pos));
      break;
    }
    const std::string_view inner = tpl.substr(pos + 1, close - pos - 1);
    bool all_digits = !inner.empty();
    for (char d : inner) all_digits = all_digits && d >= '0' && d <= '9';
    const bool precision = inner.size() == 3 && inner[0] == ':' && inner[1] == '.' && inner[2] >= '0' && inner[2] <= '9';
    if (!inner.empty() && !all_digits && !precision) {
      out.push_back(c);
      ++pos;
      continue;
    }
    std::size_t index = next;
    if (all_digits) index = static_cast<std::size_t>(std::stoul(std::string(inner)));
    // An explicit index also moves the running position: after "{2}", a plain "{}" takes argument
    // 3. The position advances even when the argument is missing.
    next = index + 1;
    if (index < list.size()) {
      const TemplateArg& a = list[index];
      if (precision) {
        // A text argument under a precision placeholder prints as zero, for example "0.00" for
        // "{:.2}".
        out += fixed_number(a.is_number ? a.number : 0.0, inner[2] - '0');
      } else if (a.is_number) {
        out += fixed_number(a.number, 0);
      } else {
        out.append(a.text);
      }
    }
    pos = close + 1;
  }
  return out;
}

std::string escape_html(std::string_view text) { return formats::escape_xml_text(text, false); }

std::string truncate_text(std::string_view text, std::size_t n) {
  if (text::count_scalars(text) <= n) return std::string(text);
  std::size_t pos = 0;
  // Comparing i + 1 with n avoids computing n - 1, which would wrap for n = 0. With n = 5, four
  // characters are kept before the ellipsis.
  for (std::size_t i = 0; i + 1 < n && pos < text.size(); ++i) (void)text::next_scalar(text, pos);
  return std::string(text.substr(0, pos)) + "\u2026";
}

namespace {

std::string group_report_digits(std::string_view digits, char separator) {
  std::string out;
  const std::size_t n = digits.size();
  for (std::size_t i = 0; i < n; ++i) {
    // A separator goes in where the digits left are a multiple of three: "1234567" gets one at i =
    // 1 and i = 4. The input must carry no sign, since it would be counted as a digit.
    if (i > 0 && (n - i) % 3 == 0) out.push_back(separator);
    out.push_back(digits[i]);
  }
  return out;
}

}  // namespace

std::string format_report_number(double x, std::string_view locale, bool two_decimals, bool currency) {
  const bool it = locale == "it";
  const char decimal = it ? ',' : '.';
  const char thousands = it ? '.' : ',';
  const double a = std::fabs(x);
  const double fraction = a - std::trunc(a);
  std::string body;
  // The test uses the unrounded value, so 2.001 shows as "2.00" while 2 shows as "2".
  if (two_decimals || fraction != 0 || std::isnan(fraction)) {
    const std::string t = fixed_number(a, 2);
    const std::size_t dot = t.find('.');
    const std::string_view integer = dot == std::string::npos ? std::string_view(t) : std::string_view(t).substr(0, dot);
    const std::string_view frac = dot == std::string::npos ? std::string_view("00") : std::string_view(t).substr(dot + 1);
    body = group_report_digits(integer, thousands);
    body.push_back(decimal);
    body.append(frac);
  } else {
    body = group_report_digits(fixed_number(a, 0), thousands);
  }
  // The sign returns only after grouping, and before the currency: -1234.5 becomes "-1.234,50 €"
  // for "it" and "$-1,234.50" otherwise.
  if (x < 0) body.insert(body.begin(), '-');
  if (!currency) return body;
  return it ? body + " \u20ac" : "$" + body;
}

std::string label_from_field(std::string_view field) {
  std::string spaced(field);
  for (char& c : spaced)
    if (c == '_') c = ' ';
  return text::to_upper(spaced);
}

}  // namespace velmora::nodes::report_generator
