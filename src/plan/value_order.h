#pragma once
// A value read once for ordering it many times (sorting): its numeric reading is taken once,
// so a String is not parsed again at every comparison. compare_read_values orders two
// readings exactly as compare_values orders their values (compare_values is built on it).
#include <compare>
#include <optional>

#include "plan/value.h"

namespace velmora::plan {

struct OrderReading {
  const Value* value = nullptr;  // nullptr: missing or Null
  std::optional<double> number;  // numeric_reading
};

OrderReading read_for_order(const Value* v);
std::weak_ordering compare_read_values(const OrderReading& a, const OrderReading& b);

}  // namespace velmora::plan
