#pragma once
// The read settings of a node whose plan entry holds only the given props, for the tables of
// good and bad settings of the node kinds. A props text that is not JSON, or an entry that
// does not read, fails the test and gives the default settings.
#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "base/json.h"
#include "plan/node_spec.h"

namespace velmora::test {

inline plan::NodeSpec spec_of(json::Json props) {
  auto spec = plan::read_node_spec(json::Json{{"props", std::move(props)}});
  EXPECT_TRUE(spec.ok()) << (spec.ok() ? "" : spec.error());
  return spec.ok() ? *spec : plan::NodeSpec();
}

inline plan::NodeSpec spec_with_props(std::string_view props_json) {
  auto props = json::parse(props_json);
  EXPECT_TRUE(props.ok()) << props_json;
  return spec_of(props.ok() ? *props : json::Json());
}

}  // namespace velmora::test
