#pragma once
// Pieces shared by the readers of tagged records in the plan (expressions, script statements):
// the kind tag, the list of accepted names in error texts, the array-form length texts.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "formats/json.h"

namespace velmora::expr {

// "1 element in sequence", "{} elements in sequence".
std::string elements_in_sequence(std::size_t n);

// Reads a kind tag. `names` lists every accepted name, `names_per_kind` consecutive names per
// kind (kind i owns names[i * names_per_kind ...]); matching is exact. A nested tag may also be
// the kind's number. Gives the kind number, or the reader's error text.
Result<std::size_t> read_kind_tag(const json::Json& tag, bool nested, std::span<const std::string_view> names,
                                  std::size_t names_per_kind);

}  // namespace velmora::expr
