#pragma once
// The read settings of a node whose plan entry holds only the given props, for the tables of
// good and bad settings of the node kinds. An entry that does not read fails the test and
// gives the default settings.
#include <gtest/gtest.h>

#include <utility>

#include "base/json.h"
#include "plan/node_spec.h"

namespace velmora::test {

inline plan::NodeSpec spec_of(json::Json props) {
  auto spec = plan::read_node_spec(json::Json{{"props", std::move(props)}});
  EXPECT_TRUE(spec.ok()) << (spec.ok() ? "" : spec.error());
  return spec.ok() ? *spec : plan::NodeSpec();
}

}  // namespace velmora::test
