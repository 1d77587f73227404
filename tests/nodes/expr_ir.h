#pragma once
// Expressions of node settings written in tests: a literal and a reference to a field of the
// input row, in the plan's own IR form.
#include <utility>

#include "base/json.h"

namespace velmora::engine::test {

inline json::Json literal(json::Json value) { return {{"kind", "Literal"}, {"value", std::move(value)}}; }

inline json::Json field_ref(const char* field) { return {{"kind", "DirectFieldRef"}, {"field", field}}; }

}  // namespace velmora::engine::test
