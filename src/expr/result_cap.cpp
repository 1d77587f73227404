#include "expr/result_cap.h"

#include <vector>

namespace velmora::expr {
namespace {

constexpr std::size_t kValueBytes = 16;

}  // namespace

bool result_fits(std::size_t base, std::size_t count, std::size_t unit) {
  if (base > kMaxResultBytes) return false;
  if (count == 0 || unit == 0) return true;
  return count <= (kMaxResultBytes - base) / unit;
}

std::size_t document_size(const json::Json& doc) {
  std::size_t size = 0;
  std::vector<const json::Json*> stack{&doc};
  while (!stack.empty() && size <= kMaxResultBytes) {
    const json::Json* node = stack.back();
    stack.pop_back();
    size += kValueBytes;
    if (node->is_string()) {
      size += node->get_ref<const std::string&>().size();
    } else if (node->is_object()) {
      for (auto it = node->begin(); it != node->end(); ++it) {
        size += it.key().size();
        stack.push_back(&it.value());
      }
    } else if (node->is_array()) {
      for (const json::Json& element : *node) stack.push_back(&element);
    }
  }
  return size;
}

bool document_fits(const json::Json& doc, std::size_t base) { return result_fits(base, 1, document_size(doc)); }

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
  return text != nullptr && text->size() > kMaxResultBytes && text->size() > longest_argument;
}

plan::Value cap_text_result(plan::Value result, std::size_t longest_argument) {
  if (text_result_over_cap(result, longest_argument)) return plan::Value();
  return result;
}

}  // namespace velmora::expr
