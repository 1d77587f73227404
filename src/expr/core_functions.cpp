// The core function library: conditions, null handling, conversions, text, numbers,
// regular expressions and the clock. Every function is total: a missing argument reads as
// Null, surplus arguments are ignored, and bad input gives Null or a stated fallback.
#include <cmath>
#include <limits>

#include <re2/re2.h>

#include "base/datetime.h"
#include "base/numbers.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/wall_clock.h"
#include "expr/builtin_functions.h"
#include "expr/functions_readers.h"
#include "expr/operators.h"
#include "expr/result_cap.h"
#include "plan/name_map.h"

namespace velmora::expr {
namespace {

using plan::Value;
using plan::ValueKind;

Value take(CallArgs& args, std::size_t i) { return args.take(i); }

// T(a): the text of a value without a copy for the text kinds.
class Text {
 public:
  // Points into v when it holds text, else into owned_, so v must outlive this object. A copy
  // could still point at the first object's buffer, so pass Text by reference.
  explicit Text(const Value& v) {
    if (const std::string* s = v.text_payload()) {
      view_ = *s;
    } else {
      plan::append_value_text(v, owned_);
      view_ = owned_;
    }
  }
  std::string_view view() const { return view_; }

 private:
  std::string owned_;
  std::string_view view_;
};

// Byte offset of the character at index n (or the end when the text is shorter).
std::size_t offset_of_char(std::string_view s, std::size_t n) {
  // Counts characters, not bytes: in "héllo" the é takes two bytes, so n = 2 gives offset 3.
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) text::next_scalar(s, pos);
  return pos;
}

// The count of a width-like argument: I(v) when above 0, else 0.
std::size_t positive_count(const Value& v) {
  // Null, unreadable and negative input all become 0 before the cast, which keeps a negative count
  // from turning into a huge unsigned one.
  auto n = value_as_int(v);
  return n && *n > 0 ? static_cast<std::size_t>(*n) : 0;
}

std::string_view first_char(std::string_view s) {
  // The fallback gives pad a unit of at least one byte; the view stays valid because a literal
  // lives for the whole run.
  if (s.empty()) return " ";
  std::size_t pos = 0;
  text::next_scalar(s, pos);
  return s.substr(0, pos);
}

// Fills up to a width counted in characters, using just the first character of the pad text. For
// "7", width 3 and "0x", have is 1 and missing is 2, so left padding gives "007".
Value pad(CallArgs& args, bool left) {
  Text s(arg(args, 0));
  const std::size_t width = positive_count(arg(args, 1));
  const std::size_t have = text::count_scalars(s.view());
  // Text already at the width or beyond is returned whole, never cut, and the subtraction below
  // cannot wrap.
  if (have >= width) return Value::string(std::string(s.view()));
  Text pad_text(arg(args, 2));
  const std::string_view unit = first_char(pad_text.view());
  const std::size_t missing = width - have;
  // Checked before the reserve, so a huge width gives Null without allocating for it.
  if (!result_fits(s.view().size(), missing, unit.size())) return Value();
  std::string out;
  out.reserve(s.view().size() + missing * unit.size());
  if (!left) out += s.view();
  for (std::size_t i = 0; i < missing; ++i) out += unit;
  if (left) out += s.view();
  return Value::string(std::move(out));
}

// The candidates of min/max: one Json array's elements, else the arguments.
Value extreme(CallArgs& args, bool want_max) {
  // Only a lone array is opened up; with two or more arguments an array is compared as one value.
  const bool from_list = args.size() == 1 && args[0].kind() == ValueKind::Json && args[0].as_json().is_array();
  std::vector<Value> listed;
  if (from_list) {
    for (const auto& e : args[0].as_json()) listed.push_back(plan::value_from_json(e));
  }
  const std::size_t count = from_list ? listed.size() : args.size();
  auto candidate = [&](std::size_t i) -> const Value& { return from_list ? listed[i] : args[i]; };
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < count; ++i) {
    const Value& c = candidate(i);
    // Nulls take no part, so max(Null, 3, 5) is 5; with no other candidate best stays empty and
    // the result is Null.
    if (c.is_null()) continue;
    if (!best) {
      best = i;
      continue;
    }
    const bool best_greater = compare_for_expr(candidate(*best), c) == Ordering::Greater;
    // min replaces only a strictly greater best; max keeps only a strictly greater best, so
    // ties and unordered pairs go to the earlier value for min and the later one for max.
    if (want_max ? !best_greater : best_greater) best = i;
  }
  if (!best) return Value();
  return from_list ? std::move(listed[*best]) : args.take(*best);
}

// --- conditions and null handling ---

Value fn_if(CallArgs& a) { return value_is_truthy(arg(a, 0)) ? take(a, 1) : take(a, 2); }

// Only Null is passed over: empty text, 0 and false count as values and end the search.
Value fn_coalesce(CallArgs& a) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a[i].is_null()) return a.take(i);
  }
  return Value();
}

Value fn_nullif(CallArgs& a) { return values_equal(arg(a, 0), arg(a, 1)) ? Value() : take(a, 0); }

// --- conversions ---

Value fn_bool(CallArgs& a) { return Value::boolean(value_is_truthy(arg(a, 0))); }

Value fn_int(CallArgs& a) {
  auto i = value_as_int(arg(a, 0));
  return i ? Value::integer(*i) : Value();
}

Value fn_float(CallArgs& a) {
  auto f = value_as_float(arg(a, 0));
  return f ? Value::floating(*f) : Value();
}

Value fn_str(CallArgs& a) {
  std::optional<std::string> text = text_within_cap(arg(a, 0));
  return text ? Value::string(std::move(*text)) : Value();
}

// Blank text and an empty array count as empty; 0, false and an empty object do not.
Value fn_is_empty(CallArgs& a) {
  const Value& v = arg(a, 0);
  switch (v.kind()) {
    case ValueKind::Null: return Value::boolean(true);
    case ValueKind::String: return Value::boolean(text::is_blank(v.as_string()));
    case ValueKind::Json: return Value::boolean(v.as_json().is_array() && v.as_json().empty());
    default: return Value::boolean(false);
  }
}

Value fn_length(CallArgs& a) {
  const Value& v = arg(a, 0);
  if (v.kind() == ValueKind::Json && (v.as_json().is_array() || v.as_json().is_object())) {
    return Value::integer(static_cast<std::int64_t>(v.as_json().size()));
  }
  Text t(v);
  return Value::integer(static_cast<std::int64_t>(text::count_scalars(t.view())));
}

// --- text ---

Value fn_trim(CallArgs& a) { return Value::string(std::string(text::trim(Text(arg(a, 0)).view()))); }
// The temporary Text lives until the end of this expression, so the trimmed view has to be copied
// into the string within it.
Value fn_ltrim(CallArgs& a) { return Value::string(std::string(text::trim_start(Text(arg(a, 0)).view()))); }
Value fn_rtrim(CallArgs& a) { return Value::string(std::string(text::trim_end(Text(arg(a, 0)).view()))); }
Value fn_upper(CallArgs& a) { return Value::string(text::to_upper(Text(arg(a, 0)).view())); }
Value fn_lower(CallArgs& a) { return Value::string(text::to_lower(Text(arg(a, 0)).view())); }

// Positions are counted from 0 in characters, and a negative start reads as 0. For "hello", 1, 3
// the start is 1 and the end 4, giving "ell".
Value fn_substr(CallArgs& a) {
  Text t(arg(a, 0));
  const std::string_view s = t.view();
  const std::size_t start = offset_of_char(s, positive_count(arg(a, 1)));
  std::size_t end = s.size();
  if (auto len = value_as_int(arg(a, 2))) {
    // A negative length takes nothing: the end is clamped to the start.
    const std::size_t n = *len > 0 ? static_cast<std::size_t>(*len) : 0;
    // The length is counted from start, and offset_of_char stops at the end of the text, so end
    // never passes s.size().
    end = start + offset_of_char(s.substr(start), n);
  }
  return Value::string(std::string(s.substr(start, end - start)));
}

Value fn_left(CallArgs& a) {
  Text t(arg(a, 0));
  const std::string_view s = t.view();
  return Value::string(std::string(s.substr(0, offset_of_char(s, positive_count(arg(a, 1))))));
}

Value fn_right(CallArgs& a) {
  Text t(arg(a, 0));
  const std::string_view s = t.view();
  const std::size_t n = positive_count(arg(a, 1));
  const std::size_t total = text::count_scalars(s);
  // This guard keeps total - n from wrapping below 0. For "hello" and 2, the first 3 characters
  // are skipped, leaving "lo".
  if (n >= total) return Value::string(std::string(s));
  return Value::string(std::string(s.substr(offset_of_char(s, total - n))));
}

Value fn_pad_left(CallArgs& a) { return pad(a, true); }
Value fn_pad_right(CallArgs& a) { return pad(a, false); }

Value fn_concat(CallArgs& a) {
  // Written inside the value it becomes: on the row path the text is then never moved.
  Value result = Value::string(std::string());
  std::string& out = std::get<std::string>(result.variant());
  for (const Value& v : a) {
    plan::append_value_text(v, out, kMaxResultBytes);
    // Too long a result becomes Null, not a shortened text. The assignment destroys the string out
    // refers to, so the loop must end at once.
    if (!result_fits(out.size())) {
      result = Value();
      break;
    }
  }
  return result;
}

Value fn_concat_ws(CallArgs& a) {
  std::string out;
  if (a.empty()) return Value::string(std::move(out));
  Text sep(a[0]);
  bool first = true;
  for (std::size_t i = 1; i < a.size(); ++i) {
    // A Null is skipped together with its separator: with "-", the values "a", Null, "b" give
    // "a-b". Empty text is kept, so "a", "", "b" give "a--b".
    if (a[i].is_null()) continue;
    // The flag, not an empty out, tells the first value, so a leading empty text is still followed
    // by a separator.
    if (!first) out += sep.view();
    first = false;
    plan::append_value_text(a[i], out, kMaxResultBytes);
    if (!result_fits(out.size())) return Value();
  }
  return Value::string(std::move(out));
}

Value fn_replace(CallArgs& a) {
  Text st(arg(a, 0)), ft(arg(a, 1)), tt(arg(a, 2));
  const std::string_view s = st.view(), from = ft.view(), to = tt.view();
  std::string out;
  // An empty search text needs its own path: find would hit at pos each time and the loop below
  // would never move on.
  if (from.empty()) {
    // The replacement goes before every character and once at the end.
    const std::size_t chars = text::count_scalars(s);
    if (!result_fits(s.size(), chars + 1, to.size())) return Value();
    out.reserve(s.size() + (chars + 1) * to.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
      const std::size_t begin = pos;
      text::next_scalar(s, pos);
      out += to;
      out.append(s.substr(begin, pos - begin));
    }
    out += to;
    return Value::string(std::move(out));
  }
  std::size_t pos = 0;
  while (true) {
    // Matches are taken left to right without overlap, and inserted text is not searched again:
    // replacing "aa" by "b" in "aaa" gives "ba".
    const std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out += to;
    if (!result_fits(out.size())) return Value();
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return Value::string(std::move(out));
}

Value fn_contains(CallArgs& a) {
  const Value& hay = arg(a, 0);
  const Value& needle = arg(a, 1);
  // An array is asked for a whole equal element, other values for a piece of their text: "a" is in
  // the text "ab" but not in the array ["ab"].
  if (hay.kind() == ValueKind::Json && hay.as_json().is_array()) {
    for (const auto& e : hay.as_json()) {
      if (values_equal(plan::value_from_json(e), needle)) return Value::boolean(true);
    }
    return Value::boolean(false);
  }
  Text h(hay), n(needle);
  return Value::boolean(h.view().find(n.view()) != std::string_view::npos);
}

Value fn_starts_with(CallArgs& a) {
  Text s(arg(a, 0)), p(arg(a, 1));
  return Value::boolean(s.view().starts_with(p.view()));
}

Value fn_ends_with(CallArgs& a) {
  Text s(arg(a, 0)), p(arg(a, 1));
  return Value::boolean(s.view().ends_with(p.view()));
}

Value fn_regex_match(CallArgs& a) {
  Text s(arg(a, 0)), p(arg(a, 1));
  regex::Regex re = regex::regex_cached(p.view());
  // A pattern that cannot be used gives Null, which sets it apart from one that does not match.
  if (!re) return Value();
  return Value::boolean(regex::search(*re, s.view()));
}

// --- numbers ---

Value fn_abs(CallArgs& a) {
  // Int and Float keep their kind; every other kind, Decimal included, comes out as Float.
  const Value& v = arg(a, 0);
  if (v.kind() == ValueKind::Int) {
    const std::int64_t i = v.as_int();
    return Value::integer(i < 0 ? numbers::wrapping_neg(i) : i);  // the smallest Int stays itself
  }
  if (v.kind() == ValueKind::Float) return Value::floating(std::fabs(v.as_float()));
  // A value with no float reading counts as 0.0 here, where sqrt, floor and ceil give Null.
  return Value::floating(std::fabs(value_as_float(v).value_or(0.0)));
}

// Unreadable arguments count as 0, so pow with none at all is pow(0, 0), which is 1.
Value fn_pow(CallArgs& a) {
  return Value::floating(std::pow(value_as_float(arg(a, 0)).value_or(0.0), value_as_float(arg(a, 1)).value_or(0.0)));
}

Value fn_sqrt(CallArgs& a) {
  auto x = value_as_float(arg(a, 0));
  return x ? Value::floating(std::sqrt(*x)) : Value();
}

// The result is an Int, rounded down also below zero: floor(-2.5) is -3. Saturating keeps a Float
// beyond the Int range, such as 1e300, at the nearest limit.
Value fn_floor(CallArgs& a) {
  auto x = value_as_float(arg(a, 0));
  return x ? Value::integer(numbers::saturating_to_i64(std::floor(*x))) : Value();
}

Value fn_ceil(CallArgs& a) {
  auto x = value_as_float(arg(a, 0));
  return x ? Value::integer(numbers::saturating_to_i64(std::ceil(*x))) : Value();
}

Value fn_round(CallArgs& a) {
  std::int64_t digits = 0;
  if (a.size() > 1) digits = value_as_int(a[1]).value_or(0);
  const Value& x = arg(a, 0);
  // A Decimal is rounded as a Decimal only for 0 to 28 digits; a negative or larger count sends it
  // down the Float path.
  if (x.kind() == ValueKind::Decimal && digits >= 0 && digits <= 28) {
    auto r = x.as_decimal().round(static_cast<std::int32_t>(digits));
    return r ? Value::decimal(*r) : Value();
  }
  auto n = value_as_float(x);
  if (!n) return Value();
  // The count is taken as a 32-bit integer (two's complement), as the float path always did.
  const auto d32 = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(digits)));
  const double f = std::pow(10.0, static_cast<double>(d32));
  // Scales, rounds halves away from zero and scales back. With digits -2, f is 0.01, so 1234
  // becomes 12.34, then 12, then 1200.
  return Value::floating(std::round(*n * f) / f);
}

Value fn_min(CallArgs& a) { return extreme(a, false); }
Value fn_max(CallArgs& a) { return extreme(a, true); }

// --- clock ---

Value fn_now(CallArgs&) {
  std::string now = wall_clock::rfc3339_utc_now();
  return now.empty() ? Value() : Value::date_time(std::move(now));
}

Value fn_today(CallArgs&) {
  // The day is the UTC one, which near midnight can differ from the local date.
  auto t = wall_clock::utc_now();
  return t ? Value::date(datetime::write_date(*t)) : Value();
}

const plan::NameMap<CoreFunction>& core_table() {
  // Built on the first call and shared afterwards. Keys must be lower case, since lookups come
  // with a lowered name; an alias is just another key for the same function.
  static const plan::NameMap<CoreFunction> table = {
      {"if", fn_if},
      {"iif", fn_if},
      {"coalesce", fn_coalesce},
      {"ifnull", fn_coalesce},
      {"nvl", fn_coalesce},
      {"nullif", fn_nullif},
      {"bool", fn_bool},
      {"to_bool", fn_bool},
      {"int", fn_int},
      {"to_int", fn_int},
      {"float", fn_float},
      {"to_float", fn_float},
      {"str", fn_str},
      {"to_string", fn_str},
      {"is_empty", fn_is_empty},
      {"length", fn_length},
      {"len", fn_length},
      {"trim", fn_trim},
      {"ltrim", fn_ltrim},
      {"rtrim", fn_rtrim},
      {"upper", fn_upper},
      {"lower", fn_lower},
      {"substr", fn_substr},
      {"substring", fn_substr},
      {"left", fn_left},
      {"right", fn_right},
      {"pad_left", fn_pad_left},
      {"lpad", fn_pad_left},
      {"pad_right", fn_pad_right},
      {"rpad", fn_pad_right},
      {"concat", fn_concat},
      {"concat_ws", fn_concat_ws},
      {"replace", fn_replace},
      {"contains", fn_contains},
      {"starts_with", fn_starts_with},
      {"ends_with", fn_ends_with},
      {"regex_match", fn_regex_match},
      {"abs", fn_abs},
      {"pow", fn_pow},
      {"power", fn_pow},
      {"sqrt", fn_sqrt},
      {"floor", fn_floor},
      {"ceil", fn_ceil},
      {"round", fn_round},
      {"min", fn_min},
      {"max", fn_max},
      {"now", fn_now},
      {"current_timestamp", fn_now},
      {"today", fn_today},
      {"current_date", fn_today},
  };
  return table;
}

}  // namespace

CoreFunction find_core_function(std::string_view lower_name) {
  const auto& table = core_table();
  auto it = table.find(lower_name);
  return it == table.end() ? nullptr : it->second;
}

}  // namespace velmora::expr
