#pragma once
// Argument readers shared by the extended function families. Every extended function is
// total: a missing argument reads like Null and a reader that cannot make sense of a value
// answers none, which the function turns into Null (or its stated fallback).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/datetime.h"
#include "expr/call_args.h"
#include "expr/result_cap.h"
#include "plan/value.h"

namespace velmora::expr {

using Args = CallArgs;

// One function of the extended library.
using ExtendedFunction = plan::Value (*)(Args args);
struct ExtendedEntry {
  std::string_view name;
  ExtendedFunction fn;
};

// The argument at index, or Null when the call has fewer arguments.
const plan::Value& arg(Args args, std::size_t index);

// The text reader: a String's own text without a copy, the empty text for Null or a missing
// argument, value_to_text for every other variant.
class TextArg {
 public:
  explicit TextArg(const plan::Value& v);
  TextArg(Args args, std::size_t index) : TextArg(arg(args, index)) {}
  TextArg(const TextArg&) = delete;
  TextArg& operator=(const TextArg&) = delete;

  std::string_view view() const { return view_; }
  operator std::string_view() const { return view_; }

 private:
  std::string owned_;
  std::string_view view_;
};

// The number reader: Int, Float, Decimal (nearest float) and numeric String; Bool and the
// other variants give none.
std::optional<double> number_arg(Args args, std::size_t index);
// The integer reader: Int, Float (truncated, saturated, NaN 0) and a String holding a decimal
// integer; Bool and Decimal give none.
std::optional<std::int64_t> integer_arg(Args args, std::size_t index);
// The date-time reader: String, Date or DateTime through parse_datetime_text; every other
// variant gives none.
std::optional<datetime::LocalDateTime> datetime_arg(Args args, std::size_t index);

// The families' name tables, joined by call_extended_function.
std::span<const ExtendedEntry> datetime_functions();
std::span<const ExtendedEntry> text_functions();
std::span<const ExtendedEntry> number_functions();
std::span<const ExtendedEntry> list_json_functions();

}  // namespace velmora::expr
