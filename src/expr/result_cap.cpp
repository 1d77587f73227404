/*
 * Measures texts and lists against the size cap and counts the refusals on the current thread.
 * Builders ask result_fits or add_element_weight before growing a value, while finished texts are
 * compared with both the cap and the longest text they came from. A caller detects a refusal by
 * reading cap_refusal_count before and after an evaluation.
 */
#include "expr/result_cap.h"

#include <algorithm>

namespace velmora::expr {
namespace {

// Never reset, so only a change in it carries meaning. Being per thread, it needs no lock.
thread_local std::uint64_t refusals = 0;

bool refuse() {
  ++refusals;
  return false;
}

// Whether a text of `size` bytes, written from values whose own texts were at most `longest`
// bytes, is refused (and noted).
bool written_over_cap(std::size_t size, std::size_t longest) {
  if (size <= kMaxResultBytes || size <= longest) return false;
  refuse();
  return true;
}

// A list or map holds no text of its own, so its longest source counts as 0 and the cap alone
// applies.
std::optional<std::string> within_cap(const plan::Value& v, std::string text) {
  const std::string* own = v.text_payload();
  if (written_over_cap(text.size(), own ? own->size() : 0)) return std::nullopt;
  return text;
}

}  // namespace

bool result_fits(std::size_t base, std::size_t count, std::size_t unit) {
  // Has to come first, or the unsigned subtraction below would wrap.
  if (base > kMaxResultBytes) return refuse();
  // Dividing avoids an overflowing count * unit. With base 0 and unit 3, 22369621 pieces fit and
  // one more does not.
  if (count == 0 || unit == 0 || count <= (kMaxResultBytes - base) / unit) return true;
  return refuse();
}

bool add_element_weight(plan::ValueWeight& list, const plan::ValueWeight& element) {
  // A depth failure returns false without being counted as a refusal. An element of depth 511 is
  // the deepest accepted and makes the list 512.
  if (element.depth >= kMaxBuiltDepth) return false;
  if (!result_fits(list.bytes, 1, element.bytes)) return false;
  list.bytes += element.bytes;
  list.depth = std::max(list.depth, element.depth + 1);
  return true;
}

std::uint64_t cap_refusal_count() { return refusals; }

std::size_t longest_text(std::span<const plan::Value> args) {
  std::size_t longest = 0;
  for (const plan::Value& v : args)
    if (const std::string* text = v.text_payload()) longest = std::max(longest, text->size());
  return longest;
}

std::size_t longest_text(const CallArgs& args) {
  std::size_t longest = 0;
  for (const plan::Value& v : args)
    if (const std::string* text = v.text_payload()) longest = std::max(longest, text->size());
  return longest;
}

bool text_result_over_cap(const plan::Value& result, std::size_t longest_argument) {
  const std::string* text = result.text_payload();
  return text != nullptr && written_over_cap(text->size(), longest_argument);
}

plan::Value cap_text_result(plan::Value result, std::size_t longest_argument) {
  if (text_result_over_cap(result, longest_argument)) return plan::Value();
  return result;
}

std::optional<std::string> text_within_cap(const plan::Value& v) {
  std::string text;
  plan::append_value_text(v, text, kMaxResultBytes);
  return within_cap(v, std::move(text));
}

std::optional<std::string> json_text_within_cap(const plan::Value& v) {
  std::string text;
  plan::append_value_json(v, text, kMaxResultBytes);
  return within_cap(v, std::move(text));
}

}  // namespace velmora::expr
