/*
 * Fetches call arguments by position and converts them to text, numbers or date-times, with arg as
 * the one bounds check behind the index-based readers.
 */
#include "expr/functions_readers.h"

#include "expr/operators.h"

namespace velmora::expr {

const plan::Value& arg(Args args, std::size_t index) {
  // Static, so the reference returned for a missing argument stays valid after the call.
  static const plan::Value kNull;
  return index < args.size() ? args[index] : kNull;
}

TextArg::TextArg(const plan::Value& v) {
  if (v.kind() == plan::ValueKind::String) {
    view_ = v.as_string();
  } else if (!v.is_null()) {
    // owned_ must be filled before view_ points into it.
    owned_ = plan::value_to_text(v);
    view_ = owned_;
  }
}

std::optional<double> number_arg(Args args, std::size_t index) {
  return numeric_as_float(arg(args, index));
}

std::optional<std::int64_t> integer_arg(Args args, std::size_t index) {
  const plan::Value& v = arg(args, index);
  if (v.kind() == plan::ValueKind::Bool || v.kind() == plan::ValueKind::Decimal) return std::nullopt;
  return value_as_int(v);
}

std::optional<datetime::LocalDateTime> datetime_arg(Args args, std::size_t index) {
  const std::string* text = arg(args, index).text_payload();
  if (text == nullptr) return std::nullopt;
  return datetime::parse_datetime_text(*text);
}

}  // namespace velmora::expr
