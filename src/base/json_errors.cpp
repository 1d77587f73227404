// The wording of typed-reader errors, shared by every reader so they all read alike.
#include <cmath>

#include <fmt/format.h>

#include "base/numbers.h"
#include "base/text.h"
#include "base/json.h"

namespace velmora::json {

// Messages are put together from fragments: the describe functions word what was found,
// expected_names words what was accepted, and functions such as invalid_type or unknown_variant
// set those fragments into a sentence. No state is kept between calls. The place goes after
// whatever message is passed in, so a message that already has one would end up with two.
std::string with_position(std::string_view message, Position pos) {
  return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

std::string describe_string(std::string_view s) { return "string " + text::debug_quote(s); }

std::string describe_float(double d) {
  std::string text = numbers::float_to_plain_text(d);
  // A whole number whose text has no point gains one, so 3.0 given as "3" reads "3.0" and can't be
  // mistaken for an integer. Infinities and NaN are left alone.
  if (std::isfinite(d) && text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    // Read as unsigned because values above the signed 64-bit maximum would come out negative
    // through the case above.
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", describe_float(value.get<double>()));
    case Json::value_t::string: return describe_string(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    // Binary and discarded values end here.
    default: return "unit";
  }
}

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected, expected);
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected, expected);
}

std::string invalid_length(std::uint64_t len, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", len, expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string unknown_variant(std::string_view name, std::string_view expected) {
  return fmt::format("unknown variant `{}`, expected {}", name, expected);
}

std::string expected_names(std::initializer_list<std::string_view> accepted) {
  // The explicit span selects the overload below instead of calling this one again; it views the
  // list's elements without copying them.
  return expected_names(std::span<const std::string_view>(accepted.begin(), accepted.size()));
}

std::string expected_names(std::span<const std::string_view> accepted) {
  switch (accepted.size()) {
    case 0: return "nothing";
    case 1: return fmt::format("`{}`", accepted[0]);
    case 2: return fmt::format("`{}` or `{}`", accepted[0], accepted[1]);
    // Three or more names: a, b and c give "one of `a`, `b`, `c`".
    default: {
      std::string out = "one of ";
      bool first = true;
      for (auto name : accepted) {
        if (!first) out += ", ";
        first = false;
        out += fmt::format("`{}`", name);
      }
      return out;
    }
  }
}

std::string unknown_variant(std::string_view name, std::initializer_list<std::string_view> accepted) {
  // The joined names are a std::string, which converts to the string_view overload; the temporary
  // lives until that call returns.
  return unknown_variant(name, expected_names(accepted));
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> accepted) {
  return unknown_variant(name, expected_names(accepted));
}

}  // namespace velmora::json
