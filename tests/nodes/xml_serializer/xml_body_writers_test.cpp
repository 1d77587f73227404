// The two body writers of the xml_serializer: tree mode (kinds, values, conditions, iteration,
// grouping, deduplication, layout) and row mode (legacy mappings, nullable, transforms).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "nodes/xml_serializer/xml_legacy_mapping.h"
#include "nodes/xml_serializer/xml_serializer_settings.h"
#include "nodes/xml_serializer/xml_tree_mode.h"
#include "plan/node_spec.h"
#include "plan/value.h"

namespace velmora::nodes::xml_serializer {
namespace {

using json::Json;

// Both body writers are called directly, without the engine, and their XML is compared as exact
// text. JSON objects become rows through xml_test_row and configs become an XmlPlan through
// xml_test_plan. In tree mode, build_xml_tree gets lists of rows by input handle; in row mode,
// write_xml_mapping_element writes one row through the legacy mappings. The tree fixture keeps
// plan and rows in members, since the handles hold only pointers to the rows, and refills them on
// each call of body. Value transforms are tested on their own at the end.
plan::Row xml_test_row(const Json& object) {
  std::vector<std::string> names;
  std::vector<plan::Value> values;
  for (auto it = object.begin(); it != object.end(); ++it) {
    names.push_back(it.key());
    values.push_back(plan::value_from_json(it.value()));
  }
  return plan::Row(plan::build_row_schema(std::move(names)), std::move(values));
}

// A refused config marks the test as failed and yields an empty plan, so the caller carries on to
// a text mismatch instead of using a missing value.
XmlPlan xml_test_plan(Json config) {
  auto spec = plan::read_node_spec(Json{{"config", std::move(config)}});
  EXPECT_TRUE(spec.ok());
  auto plan = read_xml_plan(*spec);
  EXPECT_TRUE(plan.ok()) << plan.error();
  return plan.ok() ? std::move(*plan) : XmlPlan{};
}

// input may be a handle name, or "row" for the current row of the node's own sourceHandle.
Json field_ref(const char* input, const char* field) {
  return {{"kind", "FieldRef"}, {"input", input}, {"field", field}};
}
Json literal(Json value) { return {{"kind", "Literal"}, {"value", std::move(value)}}; }

class XmlTreeBody : public ::testing::Test {
 protected:
  std::string body(Json tree, std::map<std::string, Json> handle_rows, bool pretty = false,
                   Json mappings = Json::object()) {
    plan_ = xml_test_plan({{"tree", std::move(tree)}, {"mappings", std::move(mappings)}, {"pretty", pretty}});
    // Some tests call body several times, and rows of the earlier call would otherwise be written
    // again.
    rows_.clear();
    // Every list is filled before the next loop takes addresses. Adding a row later could move the
    // others in memory and leave the pointers dangling.
    for (auto& [handle, list] : handle_rows)
      for (const Json& r : list) rows_[handle].push_back(xml_test_row(r));
    XmlHandleRows handles;
    for (auto& [handle, list] : rows_) {
      auto pointers = std::make_shared<std::vector<const plan::Row*>>();
      for (const plan::Row& r : list) pointers->push_back(&r);
      handles.emplace(handle, std::move(pointers));
    }
    // The 1 is the starting depth, which is why top-level elements are indented by two spaces in
    // the pretty layout.
    return build_xml_tree(plan_.tree, handles, plan_.mappings, plan_.tree, 1, pretty, nullptr, variables_);
  }
  XmlPlan plan_;
  std::map<std::string, std::vector<plan::Row>> rows_;
  plan::LaneVariables variables_;
};

// The two rows of customer A are not neighbours, so grouping and deduplication have to look beyond
// the previous row.
const Json kOrders = Json::array({{{"customer", "A"}, {"id", 1}}, {{"customer", "B"}, {"id", 2}},
                                  {{"customer", "A"}, {"id", 3}}});

TEST_F(XmlTreeBody, GroupingExampleInBothLayouts) {
  // The inner order iterates the same handle as the group but sees only the group's rows: ids 1
  // and 3 under A, id 2 under B. Groups stand in the order of their first row.
  const Json tree = Json::array({{{"xmlName", "customer"}, {"kind", "group"}, {"iterHandle", "orders"}, {"groupBy", "customer"},
                                  {"children", Json::array({{{"xmlName", "name"}, {"kind", "attribute"},
                                                             {"sourceHandle", "orders"}, {"sourceField", "customer"}},
                                                            {{"xmlName", "order"}, {"iterHandle", "orders"},
                                                             {"sourceField", "id"}}})}}});
  EXPECT_EQ(body(tree, {{"orders", kOrders}}),
            "<customer name=\"A\"><order>1</order><order>3</order></customer><customer name=\"B\"><order>2</order></customer>");
  EXPECT_EQ(body(tree, {{"orders", kOrders}}, true),
            "  <customer name=\"A\">\n    <order>1</order>\n    <order>3</order>\n  </customer>\n"
            "  <customer name=\"B\">\n    <order>2</order>\n  </customer>");
}

TEST_F(XmlTreeBody, KindsValuesAndConditions) {
  struct Case {
    const char* name;
    Json tree;
    std::string expected;
  };
  // The field c contains ]]>, which would end a CDATA section early. The text is cut after ]] and
  // continues with > in a second section, so a parser reads back 1]]>2& unchanged.
  const Json rows = Json::array({{{"a", "x&y"}, {"n", nullptr}, {"e", ""}, {"c", "1]]>2&"}}});
  // A null or missing value gives a self-closed tag, while an empty string gives a start and an
  // end tag; an attribute without a value is left out. Kinds are compared with letter case, so
  // Attribute is no known kind and falls back to an element. A condition fails on the text false
  // and on 0 but holds for False. An expression that yields null does not fall back to the field.
  const Case cases[] = {
      {"attribute at top and empty name write nothing",
       Json::array({{{"xmlName", "t"}, {"kind", "attribute"}, {"sourceHandle", "h"}, {"sourceField", "a"}},
                    {{"xmlName", ""}, {"children", Json::array({{{"xmlName", "in"}}})}}}),
       ""},
      {"other letter case is an element",
       Json::array({{{"xmlName", "t"}, {"kind", "Attribute"}, {"sourceHandle", "h"}, {"sourceField", "a"}}}),
       "<t>x&amp;y</t>"},
      {"null, missing and empty text",
       Json::array({{{"xmlName", "n"}, {"sourceHandle", "h"}, {"sourceField", "n"},
                     {"children", Json::array({{{"xmlName", "k"}, {"kind", "attribute"}, {"sourceHandle", "h"},
                                                {"sourceField", "a"}},
                                               {{"xmlName", "gone"}, {"kind", "attribute"}, {"sourceHandle", "h"},
                                                {"sourceField", "nope"}}})}},
                    {{"xmlName", "m"}, {"sourceHandle", "h"}, {"sourceField", "nope"}},
                    {{"xmlName", "e"}, {"ns", "p"}, {"sourceHandle", "h"}, {"sourceField", "e"}}}),
       "<n k=\"x&amp;y\"/><m/><p:e></p:e>"},
      {"cdata splits its end marker and stays unescaped",
       Json::array({{{"xmlName", "c"}, {"kind", "cdata"}, {"sourceHandle", "h"}, {"sourceField", "c"}},
                    {{"xmlName", "d"}, {"kind", "cdata"}}}),
       "<c><![CDATA[1]]]]><![CDATA[>2&]]></c><d><![CDATA[]]></d>"},
      {"conditions",
       Json::array({{{"xmlName", "f"}, {"conditionIr", literal("false")}, {"exprIr", literal("v")}},
                    {{"xmlName", "F"}, {"conditionIr", literal("False")}, {"exprIr", literal("v")}},
                    {{"xmlName", "z"}, {"conditionIr", literal(0)}, {"exprIr", literal("v")}}}),
       "<F>v</F>"},
      {"expression wins over the field, null gives an empty tag",
       Json::array({{{"xmlName", "x"}, {"sourceHandle", "h"}, {"sourceField", "a"}, {"exprIr", literal(nullptr)}},
                    {{"xmlName", "y"}, {"sourceHandle", "h"}, {"exprIr", field_ref("row", "a")}},
                    {{"xmlName", "w"}, {"exprIr", field_ref("h", "a")}}}),
       "<x/><y>x&amp;y</y><w>x&amp;y</w>"},
      {"empty group keeps both tags", Json::array({{{"xmlName", "g"}, {"kind", "group"}}}), "<g></g>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(body(c.tree, {{"h", rows}}), c.expected);
  }
  // The missing content still takes a line of its own, hence the blank line between the tags.
  EXPECT_EQ(body(Json::array({{{"xmlName", "g"}, {"kind", "group"}}}), {}, true), "  <g>\n\n  </g>");
}

TEST_F(XmlTreeBody, IterationDeduplicationAndEmptyPieces) {
  // groupBy has no effect here because the kind is not group: three rows give three elements. The
  // handle named other has no rows, yet the ids appear, so the value is read from the iterated
  // row.
  const Json leaf_rows = Json::array({{{"xmlName", "o"}, {"iterHandle", "orders"}, {"groupBy", "customer"},
                                       {"sourceHandle", "other"}, {"sourceField", "id"},
                                       {"children", Json::array({{{"xmlName", "c"}, {"kind", "attribute"},
                                                                  {"sourceHandle", "orders"}, {"sourceField", "customer"}}})}}});
  EXPECT_EQ(body(leaf_rows, {{"orders", kOrders}}), "<o c=\"A\">1</o><o c=\"B\">2</o><o c=\"A\">3</o>");

  const Json per_customer = Json::array({{{"xmlName", "c"}, {"iterHandle", "orders"},
                                          {"children", Json::array({{{"xmlName", "n"}, {"sourceHandle", "orders"},
                                                                     {"sourceField", "customer"}}})}}});
  // Rows are compared only by the fields of the handle that the tree uses. That is customer alone,
  // so the third order repeats the first although its id differs.
  const Json dedup = {{"orders", {{"dedup", true}}}};
  EXPECT_EQ(body(per_customer, {{"orders", kOrders}}), "<c><n>A</n></c><c><n>B</n></c><c><n>A</n></c>");
  EXPECT_EQ(body(per_customer, {{"orders", kOrders}}, false, dedup), "<c><n>A</n></c><c><n>B</n></c>");
  // No field of the handle in the tree: the mapping's fields, else the first row's names.
  const Json by_id = Json::array({{{"xmlName", "c"}, {"kind", "group"}, {"iterHandle", "orders"}}});
  // The mapping names customer, so A, B, A leaves two rows.
  EXPECT_EQ(body(by_id, {{"orders", kOrders}}, false, {{"orders", {{"dedup", true}, {"fields", Json::array({{{"sourceField", "customer"}}})}}}}),
            "<c></c><c></c>");
  // Without a mapping both customer and id are compared, and all three rows differ.
  EXPECT_EQ(body(by_id, {{"orders", kOrders}}, false, dedup), "<c></c><c></c><c></c>");

  // A repeated container over a handle without rows is an empty piece, still a line.
  const Json siblings = Json::array({{{"xmlName", "a"}}, {{"xmlName", "c"}, {"kind", "group"}, {"iterHandle", "none"}},
                                     {{"xmlName", "b"}}});
  // The blank line is the place of c, which wrote nothing; in the flat layout such a piece would
  // not show.
  EXPECT_EQ(body(siblings, {}, true), "  <a/>\n\n  <b/>");

  // Rows without the grouping field form one group where the first of them stands.
  const Json grouped = Json::array({{{"xmlName", "g"}, {"kind", "group"}, {"iterHandle", "h"}, {"groupBy", "k"},
                                     {"children", Json::array({{{"xmlName", "i"}, {"iterHandle", "h"}, {"sourceField", "v"}}})}}});
  // The number 1 and the text 1 make the same key, and a null k counts like a missing one. Rows a
  // and c therefore share a group, and b and d share the other.
  const Json mixed = Json::array({{{"k", 1}, {"v", "a"}}, {{"v", "b"}}, {{"k", "1"}, {"v", "c"}}, {{"k", nullptr}, {"v", "d"}}});
  EXPECT_EQ(body(grouped, {{"h", mixed}}), "<g><i>a</i><i>c</i></g><g><i>b</i><i>d</i></g>");
}

TEST(XmlLegacyBody, MappingExampleAndNullables) {
  // The row has a null and an empty string side by side, because row mode treats them differently.
  const plan::Row row = xml_test_row({{"id", 7}, {"name", "A&B"}, {"note", nullptr}, {"empty", ""}, {"c", "x]]>y"}});
  // The attribute child goes into the start tag of order and the other children into its content.
  // name is escaped after its transform, so the & comes out as &amp;.
  const XmlPlan example = xml_test_plan(
      {{"legacy", Json::array({{{"xmlName", "order"}, {"kind", "group"},
                                {"children", Json::array({{{"xmlName", "id"}, {"kind", "attribute"}, {"sourceField", "id"}},
                                                          {{"xmlName", "name"}, {"sourceField", "name"}, {"transform", "uppercase"}},
                                                          {{"xmlName", "note"}, {"sourceField", "note"}, {"nullable", "xsi_nil"}}})}}})}});
  EXPECT_EQ(write_xml_mapping_element(row, example.legacy, 1, false),
            "<order id=\"7\"><name>A&amp;B</name><note xsi:nil=\"true\"/></order>");
  // The same plan is written again with layout: only line breaks and indentation may differ from
  // the flat text.
  EXPECT_EQ(write_xml_mapping_element(row, example.legacy, 1, true),
            "  <order id=\"7\">\n    <name>A&amp;B</name>\n    <note xsi:nil=\"true\"/>\n  </order>");

  struct Case {
    const char* name;
    Json node;
    std::string expected;
  };
  // By default a null drops the element, while an empty string still writes both tags. nullable is
  // compared with letter case, so Empty acts like the default. A null under xsi_nil gives an empty
  // section for cdata and drops an attribute. An element with children does not write its own
  // field, so name is absent from p:n. A group without children closes itself here, unlike in tree
  // mode. In the array form the name comes first, the field second and the namespace fourth.
  const Case cases[] = {
      {"omit", {{"xmlName", "n"}, {"sourceField", "note"}}, ""},
      {"empty", {{"xmlName", "n"}, {"sourceField", "note"}, {"nullable", "empty"}}, "<n/>"},
      {"Empty", {{"xmlName", "n"}, {"sourceField", "note"}, {"nullable", "Empty"}}, ""},
      {"empty text", {{"xmlName", "n"}, {"sourceField", "empty"}}, "<n></n>"},
      {"cdata omitted", {{"xmlName", "n"}, {"kind", "cdata"}, {"sourceField", "note"}}, ""},
      {"cdata nil", {{"xmlName", "n"}, {"kind", "cdata"}, {"sourceField", "note"}, {"nullable", "xsi_nil"}},
       "<n><![CDATA[]]></n>"},
      {"cdata split", {{"xmlName", "n"}, {"kind", "cdata"}, {"sourceField", "c"}}, "<n><![CDATA[x]]]]><![CDATA[>y]]></n>"},
      {"attribute child only",
       {{"xmlName", "n"}, {"namespace", "p"}, {"sourceField", "name"},
        {"children", Json::array({{{"xmlName", "id"}, {"kind", "attribute"}, {"sourceField", "id"}},
                                  {{"xmlName", "x"}, {"kind", "attribute"}, {"sourceField", "note"}, {"nullable", "xsi_nil"}}})}},
       "<p:n id=\"7\"/>"},
      {"group without children", {{"xmlName", "g"}, {"kind", "group"}}, "<g/>"},
      {"array form", Json::array({"n", "id", "", "q"}), "<q:n>7</q:n>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each node is the only mapping of its plan, so an omitted element leaves the whole text
    // empty.
    const XmlPlan plan = xml_test_plan({{"legacy", Json::array({c.node})}});
    EXPECT_EQ(write_xml_mapping_element(row, plan.legacy, 1, false), c.expected);
  }
}

TEST(XmlLegacyBody, ValueTransforms) {
  struct Case {
    const char* text;
    const char* transform;
    const char* expected;
  };
  // to_int cuts towards zero, so -3.7 gives -3; it turns nan into 0 and holds 1e300 at the largest
  // i64. Text it cannot read comes back unchanged, whereas to_bool answers false for what it does
  // not know. to_int ignores outer spaces but to_bool does not, so " yes" is false. Transform
  // names are compared with letter case: Trim does nothing. Uppercase can lengthen a text, as ß
  // becomes SS.
  const Case cases[] = {
      {"12.9", "to_int", "12"},         {"-3.7", "to_int", "-3"},      {"abc", "to_int", "abc"},
      {" 42 ", "to_int", "42"},         {"nan", "to_int", "0"},        {"1e300", "to_int", "9223372036854775807"},
      {"1,5", "to_float", "1.5"},       {"3", "to_float", "3"},        {"1.50", "to_float", "1.5"},
      {"x", "to_float", "x"},           {"YES", "to_bool", "true"},    {" yes", "to_bool", "false"},
      {"Sì", "to_bool", "true"},        {"2024-05-01T10:00:00", "to_date", "2024-05-01"},
      {" a ", "Trim", " a "},           {" a ", "trim", "a"},          {"ß", "uppercase", "SS"},
      {"x", "to_integer", "x"},
  };
  for (const Case& c : cases) {
    // Texts such as x and " a " occur in several cases, so the trace needs the transform as well
    // to identify one.
    SCOPED_TRACE(std::string(c.transform) + " " + c.text);
    EXPECT_EQ(apply_xml_value_transform(c.text, c.transform), c.expected);
  }
}

}  // namespace
}  // namespace velmora::nodes::xml_serializer
