// The dotted paths of the json_parser node: the walk over a document, and where a flow's field
// finds its value (relative to the item first, then in the whole document).
#include "nodes/json_parser/json_path.h"

#include <gtest/gtest.h>

namespace velmora::nodes::json_parser {
namespace {

using json::Json;

const Json kDoc = Json::parse(R"({"orders":[{"id":1,"items":[7]},{"id":2}],"customer":{"name":"Ann"},"n":null})");

std::string found(const Json* v) { return v ? v->dump() : "<none>"; }

TEST(JsonPathTest, WalksTheDocument) {
  const struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"", "whole"},
      {"$", "whole"},
      {".", "whole"},
      {"$.", "whole"},
      {"$.orders[0].id", "1"},
      {"orders[+1].id", "2"},
      {"$.orders[1]", R"({"id":2})"},
      {"$.orders[*]", R"([{"id":1,"items":[7]},{"id":2}])"},
      {"$.orders.[*]", R"([{"id":1,"items":[7]},{"id":2}])"},
      {"$.orders[*].items", "<none>"},  // "[*]" inside a path selects nothing
      {"$.orders[-1]", "<none>"},
      {"$.orders[]", "<none>"},
      {"$.orders[2]", "<none>"},
      {"$.orders[0].items[0]", "7"},
      {"$..customer..name", R"("Ann")"},
      {"$.customer[0]", "<none>"},
      {"$.customer.name.x", "<none>"},
      {"$.customer[name", "<none>"},  // a "[" without a final "]" is part of the name
      {"$.n", "null"},
      {"[*]", "whole"},
      {"x[*]", "<none>"},
  };
  for (const auto& c : cases) {
    const std::string expected = std::string(c.expected) == "whole" ? kDoc.dump() : c.expected;
    EXPECT_EQ(found(walk_json_path(kDoc, c.path)), expected) << c.path;
  }
}

TEST(JsonPathTest, FieldsFindTheirValueRelativeToTheItemThenInTheDocument) {
  const Json& order = kDoc["orders"][1];
  for (const char* flow : {"$.orders[*]", "$.orders"}) {
    for (const char* field : {"$.orders[*].id", "$.orders.id", "id", "$.id"}) {
      EXPECT_EQ(found(FieldLocator(flow, field).find(order, kDoc)), "2") << flow << " " << field;
    }
    // The item itself, and an absolute path the item cannot answer.
    EXPECT_EQ(found(FieldLocator(flow, "$").find(order, kDoc)), R"({"id":2})");
    EXPECT_EQ(found(FieldLocator(flow, "$.orders").find(order, kDoc)), R"({"id":2})");
    EXPECT_EQ(found(FieldLocator(flow, "$.customer.name").find(order, kDoc)), R"("Ann")");
  }
  // JSON null is missing, also as the item itself.
  EXPECT_EQ(found(FieldLocator("$", "n").find(kDoc, kDoc)), "<none>");
  EXPECT_EQ(found(FieldLocator("$", "$").find(Json(), kDoc)), "<none>");
  EXPECT_EQ(found(FieldLocator("$.orders", "missing").find(order, kDoc)), "<none>");
}

}  // namespace
}  // namespace velmora::nodes::json_parser
