// Field mappings of the json_serializer node: which rows a deduplicating handle keeps, and how
// one row becomes an object (transforms, null policy, repeated keys).
#include "nodes/json_serializer/json_flow_mapping.h"

#include <gtest/gtest.h>

#include "plan/value.h"

namespace velmora::nodes::json_serializer {
namespace {

using json::Json;

// Fields are added in the order given. The order of the rows and the names in the first one matter
// for the deduplication tests.
plan::Row make_row(std::vector<std::pair<std::string, plan::Value>> fields) {
  plan::Row row;
  for (auto& [name, value] : fields) plan::put_row_field(row, name, std::move(value));
  return row;
}

// Leaving nullable out means the field has no null policy of its own, and the default passed to
// flow_row_to_json decides. A policy that is given wins: "keep" yields null even where the default
// is "empty".
FlowField ff(std::string key, std::string source, std::string transform = "", std::optional<std::string> nullable = {}) {
  return FlowField{std::move(key), std::move(source), std::move(transform), std::move(nullable)};
}

// The results are indices into rows, so each expectation shows which of several equal rows was
// kept and that input order is preserved.
TEST(JsonFlowMappingTest, DeduplicationKeepsTheFirstRowOfEachKey) {
  using V = plan::Value;
  std::vector<plan::Row> rows{make_row({{"customer", V::string(" A ")}, {"n", V::integer(1)}}),
                              make_row({{"customer", V::string("A")}, {"n", V::integer(2)}}),
                              make_row({{"customer", V::string("B")}, {"n", V::integer(1)}, {"__x", V::integer(9)}}),
                              make_row({{"customer", V::string("B")}, {"n", V::integer(1)}, {"extra", V::integer(3)}}),
                              make_row({{"n", V::integer(1)}}),
                              make_row({{"customer", V::null()}, {"n", V::integer(1)}})};
  // refs holds plain pointers into rows, so the vector must not grow or go away while refs or a
  // selection made from it is in use.
  auto refs = std::make_shared<RowRefs>();
  for (const auto& r : rows) refs->push_back(&r);
  HandleRows by_handle{{"h", refs}};
  auto kept = [&](FlowMappings m, std::vector<std::string> keys = {}) {
    std::vector<std::size_t> out;
    // The subtraction gives an index only because the selection returns the very pointers it was
    // handed, not copies of the rows.
    for (const plan::Row* r : select_handle_rows("h", by_handle, m, keys)) out.push_back(r - rows.data());
    return out;
  };
  using Idx = std::vector<std::size_t>;
  // Values are trimmed; a missing field and Null give the same empty part.
  EXPECT_EQ(kept({{"h", FlowMapping{{ff("c", "customer")}, true}}}), (Idx{0, 2, 4}));
  // Without fields, the first row's names decide (not those beginning "__"), extras ignored.
  EXPECT_EQ(kept({{"h", FlowMapping{{}, true}}}), (Idx{0, 1, 2, 4}));
  // Given key fields come first; source fields all empty mean no deduplication.
  EXPECT_EQ(kept({{"h", FlowMapping{{ff("c", "customer")}, true}}}, {"n"}), (Idx{0, 1}));
  // A field without a source adds nothing to the key. With no key left, all six rows stay, rather
  // than collapsing into one as equal.
  EXPECT_EQ(kept({{"h", FlowMapping{{ff("c", "")}, true}}}), (Idx{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(kept({{"h", FlowMapping{{ff("c", "customer")}, false}}}), (Idx{0, 1, 2, 3, 4, 5}));
  // A handle that is not in the map gives an empty selection, not an error.
  EXPECT_TRUE(select_handle_rows("other", by_handle, {}, {}).empty());
}

TEST(JsonFlowMappingTest, RowsAreShapedByTheirFields) {
  using V = plan::Value;
  // The text values carry the edge cases: "12.5" and the number 12.5 are no integers and become
  // null instead of 12, and " 42 " converts despite its blanks, while " yes" with a blank is not
  // true.
  plan::Row row = make_row({{"t", V::string("12.5")},
                            {"n", V::floating(12.5)},
                            {"i", V::string(" 42 ")},
                            {"yes", V::string("Yes")},
                            {"blank_yes", V::string(" yes")},
                            {"when", V::string("2024-03-01T10:00:00")},
                            {"none", V::null()},
                            {"word", V::string("Straße")},
                            {"inf", V::string("inf")},
                            {"b", V::boolean(true)}});
  const struct {
    FlowField field;
    // Applies to the value after the transform. An infinite float becomes null and falls under it,
    // whereas "trim" turns Null into an empty text first, so even "omit" keeps that key.
    const char* null_default;
    const char* expected;
  } cases[] = {
      {ff("k", "t", "to_int"), "omit", "{}"},
      {ff("k", "n", "to_int"), "null", R"({"k":null})"},
      {ff("k", "i", "to_int"), "null", R"({"k":42})"},
      {ff("k", "i", "to_float"), "null", R"({"k":42.0})"},
      {ff("k", "inf", "to_float"), "empty", R"({"k":""})"},
      {ff("k", "yes", "to_bool"), "null", R"({"k":true})"},
      {ff("k", "blank_yes", "to_bool"), "null", R"({"k":false})"},
      {ff("k", "none", "to_bool"), "null", R"({"k":false})"},
      {ff("k", "when", "to_date"), "null", R"({"k":"2024-03-01"})"},
      {ff("k", "none", "trim"), "omit", R"({"k":""})"},
      {ff("k", "word", "uppercase"), "null", R"({"k":"STRASSE"})"},
      {ff("k", "b", "to_string"), "null", R"({"k":"true"})"},
      {ff("k", "n", "to_string"), "null", R"({"k":"12.5"})"},
      {ff("k", "i", "to_integer"), "null", R"({"k":" 42 "})"},  // not a mapping transform: unchanged
      {ff("k", "missing", "", "omit"), "null", "{}"},
      {ff("k", "missing"), "empty", R"({"k":""})"},
      {ff("k", "missing", "", "keep"), "empty", R"({"k":null})"},
      {ff("", "t"), "null", "{}"},
  };
  for (const auto& c : cases) {
    // One field per object, so a dropped key shows as "{}". That happens by policy or because the
    // key itself is empty.
    const FlowField fields[] = {c.field};
    // Comparing the compact text also checks the number form, since 42 and 42.0 print differently.
    EXPECT_EQ(json::to_compact(flow_row_to_json(row, fields, c.null_default)), c.expected)
        << c.field.source_field << " " << c.field.transform;
  }
  // A repeated key keeps its first position and takes the later value.
  const FlowField repeated[] = {ff("a", "t"), ff("b", "b"), ff("a", "i", "to_int")};
  EXPECT_EQ(json::to_compact(flow_row_to_json(row, repeated, "null")), R"({"a":42,"b":true})");
}

}  // namespace
}  // namespace velmora::nodes::json_serializer
