/*
 * Resolves the JSON tag that selects a variant to its kind number, and words the errors for tags
 * that match none.
 */
#include "expr/tagged_enum.h"

#include <fmt/format.h>

namespace velmora::expr {

std::string elements_in_sequence(std::size_t n) {
  return n == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", n);
}

// Names lie in one flat list, grouped by kind: with 2 names per kind, a match at index 5 gives
// kind 2.
Result<std::size_t> read_kind_tag(const json::Json& tag, bool nested, std::span<const std::string_view> names,
                                  std::size_t names_per_kind) {
  const std::size_t kinds = names.size() / names_per_kind;
  if (tag.is_string()) {
    const std::string& s = tag.get_ref<const std::string&>();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == s) return i / names_per_kind;
    }
    return make_error(json::unknown_variant(s, json::expected_names(names)));
  }
  // The unsigned test comes first so that values above the int64 range skip the signed conversion
  // and fail as out of range.
  if (nested && tag.is_number_integer() && (tag.is_number_unsigned() || tag.get<std::int64_t>() >= 0)) {
    std::uint64_t index = tag.get<std::uint64_t>();
    if (index < kinds) return static_cast<std::size_t>(index);
    return make_error(json::invalid_value(json::describe(tag), fmt::format("variant index 0 <= i < {}", kinds)));
  }
  return make_error(json::invalid_type(json::describe(tag), "variant identifier"));
}

}  // namespace velmora::expr
