// Pivot tables: identity keys, static and dynamic columns and their order, the cell functions
// over Int, Decimal, Float, text and Null values, the empty-cell value and the row total;
// and the rotation back (unpivot) with its null modes and field orders.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "nodes/pivot/pivot_settings.h"
#include "nodes/pivot/pivot_table.h"
#include "support/show_value.h"

namespace velmora::nodes::pivot {
namespace {

using json::Json;
using plan::Value;

// Rows from JSON objects (values by value_from_json; members in order).
std::vector<plan::Row> rows_of(const Json& rows) {
  std::vector<plan::Row> out;
  for (const Json& r : rows) {
    plan::Row row;
    for (auto it = r.begin(); it != r.end(); ++it) plan::put_row_field(row, it.key(), plan::value_from_json(it.value()));
    out.push_back(std::move(row));
  }
  return out;
}

// Renders each output row as name=Kind:text fields, so that Int:2 and Decimal:2 differ in a
// comparison and the column order is checked too.
std::vector<std::string> pivot(const Json& rows, PivotConfig c) {
  auto r = pivot_rows(rows_of(rows), c);
  EXPECT_TRUE(r.ok());
  std::vector<std::string> out;
  for (const plan::Row& row : *r) out.push_back(velmora::testing::show_fields(row));
  return out;
}

// The common settings of the pivot tests. What is not set here keeps its default, and the tests
// rely on that: static columns and the sum function. base({}) means no identity fields, which puts
// all rows into a single output row.
PivotConfig base(std::vector<std::string> identity = {"id"}) {
  PivotConfig c;
  c.identity_field = std::move(identity);
  c.pivot_field = "q";
  c.value_field = "v";
  return c;
}

TEST(PivotTable, DynamicColumnsAndTheirOrder) {
  // The ids 1 and "1" are one key, and the output keeps the Int of the first row. Pivot values
  // become text column names. The last two rows, with a Null and a missing "q", create no column,
  // so their values 4 and 5 appear nowhere.
  const Json rows = Json::array({{{"id", 1}, {"q", 10}, {"v", 1}},
                                 {{"id", "1"}, {"q", 9}, {"v", 2}},
                                 {{"id", 2}, {"q", "b"}, {"v", 3}},
                                 {{"id", 2}, {"q", nullptr}, {"v", 4}},
                                 {{"id", 2}, {"v", 5}}});
  struct Case {
    const char* sort;
    std::vector<std::string> out;
  };
  // Names are ordered as text, which puts "10" before "9". First appearance gives the same 10, 9,
  // b, so these rows cannot tell natural from asc; the rows further down can.
  const Case cases[] = {
      {"asc", {"id=Int:1,10=Int:1,9=Int:2,b=Null:", "id=Int:2,10=Null:,9=Null:,b=Int:3"}},
      {"desc", {"id=Int:1,b=Null:,9=Int:2,10=Int:1", "id=Int:2,b=Int:3,9=Null:,10=Null:"}},
      {"natural", {"id=Int:1,10=Int:1,9=Int:2,b=Null:", "id=Int:2,10=Null:,9=Null:,b=Int:3"}},
      {"Natural", {"id=Int:1,10=Int:1,9=Int:2,b=Null:", "id=Int:2,10=Null:,9=Null:,b=Int:3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sort);
    PivotConfig config = base();
    config.pivot_type = "dynamic";
    config.pivot_sort = c.sort;
    EXPECT_EQ(pivot(rows, config), c.out);
  }
  // Natural order is first appearance, not byte order.
  PivotConfig natural = base({});
  natural.pivot_type = "dynamic";
  natural.pivot_sort = "natural";
  // Appearance order is b, Z, a, whereas asc gives Z, a, b because capitals come first in byte
  // order.
  EXPECT_EQ(pivot(Json::array({{{"q", "b"}, {"v", 1}}, {{"q", "Z"}, {"v", 2}}, {{"q", "a"}, {"v", 3}}}), natural),
            (std::vector<std::string>{"b=Int:1,Z=Int:2,a=Int:3"}));
  natural.pivot_sort = "asc";
  EXPECT_EQ(pivot(Json::array({{{"q", "b"}, {"v", 1}}, {{"q", "Z"}, {"v", 2}}, {{"q", "a"}, {"v", 3}}}), natural),
            (std::vector<std::string>{"Z=Int:2,a=Int:3,b=Int:1"}));
  // An empty text makes the column "", which the Null pivot values then fill too.
  PivotConfig empty = base({});
  empty.pivot_type = "dynamic";
  // The values 1 and 2 land in the same cell and sum to 3. In the first data set there was no
  // empty text, so its Null pivot values had no column to fill.
  EXPECT_EQ(pivot(Json::array({{{"q", nullptr}, {"v", 1}}, {{"q", ""}, {"v", 2}}}), empty),
            (std::vector<std::string>{"=Int:3"}));
  // No input rows means no output rows, even without identity or column values to group by.
  EXPECT_TRUE(pivot(Json::array(), base()).empty());
}

TEST(PivotTable, StaticColumnsIdentityAndTotals) {
  // The number 1 and the text "1" both match column "1", so Q1 is 10 + 5 = 15, and 1.5 matches
  // "1.5". The value under "x" has no column and is dropped: it is missing from the total too,
  // which is 15 + 2 = 17 and not 24.
  const Json rows = Json::array({{{"id", 1}, {"q", 1}, {"v", 10}},
                                 {{"id", 1}, {"q", "1"}, {"v", 5}},
                                 {{"id", 1}, {"q", 1.5}, {"v", 2}},
                                 {{"id", 1}, {"q", "x"}, {"v", 7}},
                                 {{"q", "2"}, {"v", nullptr}},
                                 {{"id", ""}, {"q", "2"}, {"v", 3}, {"id2", "late"}}});
  PivotConfig c = base({"id"});
  // An empty alias falls back to the value as the label, as with "1.5". Column "9" matches no row
  // yet still appears, since static columns are fixed beforehand.
  c.pivot_columns = {{"1", "Q1"}, {"1.5", ""}, {"2", "Q2"}, {"9", "Q9"}};
  c.add_row_total = true;
  EXPECT_EQ(pivot(rows, c), (std::vector<std::string>{
                                "id=Int:1,Q1=Int:15,1.5=Int:2,Q2=Null:,Q9=Null:,_total=Int:17",
                                // a missing id, a Null one and "" are one key; the first row has none
                                "id=Null:,Q1=Null:,1.5=Null:,Q2=Int:3,Q9=Null:,_total=Int:3",
                            }));
  // The empty-cell value fills unfilled cells and counts in the total; a cell of Nulls stays
  // Null under sum and is 0 under count.
  PivotConfig z = base({});
  // Only "a" has a row, and its value is Null; "b" has none. The two cells show the difference
  // between a filled cell without a result and an unfilled one.
  z.pivot_columns = {{"a", ""}, {"b", ""}};
  z.null_value = Value::integer(0);
  z.add_row_total = true;
  const Json nulls = Json::array({{{"q", "a"}, {"v", nullptr}}});
  EXPECT_EQ(pivot(nulls, z), (std::vector<std::string>{"a=Null:,b=Int:0,_total=Int:0"}));
  z.agg_fn = "count";
  EXPECT_EQ(pivot(nulls, z), (std::vector<std::string>{"a=Int:0,b=Int:0,_total=Int:0"}));
  // Labels that repeat: an identity name replaced in place; two columns of one label; _total
  // taken by a column.
  PivotConfig same = base({"id"});
  // Each column writes its cell under its label, and a later write replaces the earlier value in
  // place. So id goes from 7 to 1, and x from 1 to 2. The total adds cells by column, not by
  // label: 1 + 1 + 2 + 1 = 5, and then replaces the 1 that the last column had put under _total.
  same.pivot_columns = {{"a", "id"}, {"a", "x"}, {"b", "x"}, {"a", "_total"}};
  same.add_row_total = true;
  EXPECT_EQ(pivot(Json::array({{{"id", 7}, {"q", "a"}, {"v", 1}}, {{"id", 7}, {"q", "b"}, {"v", 2}}}), same),
            (std::vector<std::string>{"id=Int:1,x=Int:2,_total=Int:5"}));
}

TEST(PivotTable, CellFunctions) {
  struct Case {
    std::string fn;
    Json values;
    std::string cell;
  };
  // Numeric text joins a sum as Decimal, a Float makes the result Float, and text that is no
  // number adds nothing. A sum beyond the 64-bit integer range moves to Decimal instead of
  // wrapping. An average of Ints is Decimal, with 4 / 3 cut to 1.3333. min and max return the
  // winning value in its own kind. count, first and last pass over Nulls. Unknown names, including
  // "SUM" in capitals, give a Null cell and no error.
  const Case cases[] = {
      {"sum", {2, 3}, "Int:5"},
      {"sum", {2, "3.5"}, "Decimal:5.5"},
      {"sum", {2, 0.5}, "Float:2.5"},
      {"sum", {"x", "y"}, "Null:"},
      {"sum", {9223372036854775807LL, 1}, "Decimal:9223372036854775808"},
      {"avg", {1, 2}, "Decimal:1.5"},
      {"avg", {2, 4}, "Decimal:3"},
      {"avg", {1, 1, 2}, "Decimal:1.3333"},
      {"avg", {1, 2.0}, "Float:1.5"},
      {"min", {3, "2", nullptr}, "Decimal:2"},
      {"max", {5, 1.5}, "Int:5"},
      {"count", {1, nullptr, "x"}, "Int:2"},
      {"first", {nullptr, "a", 2}, "String:a"},
      {"last", {1, 2.5, nullptr}, "Float:2.5"},
      {"SUM", {1}, "Null:"},
      {"median", {1}, "Null:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fn + " " + json::to_compact(c.values));
    Json rows = Json::array();
    // One row per value, all with the same pivot value and no identity, so the whole list meets in
    // a single cell.
    for (const Json& v : c.values) rows.push_back({{"q", "a"}, {"v", v}});
    PivotConfig config = base({});
    config.agg_fn = c.fn;
    config.pivot_columns = {{"a", ""}};
    EXPECT_EQ(pivot(rows, config), (std::vector<std::string>{"a=" + c.cell}));
  }
  PivotConfig total = base({});
  total.pivot_columns = {{"i", ""}, {"d", ""}, {"f", ""}};
  total.add_row_total = true;
  // The total follows the same kind rules across cells: Int 1, Decimal 0.25 and Float 0.5 add up
  // to Float 1.75.
  EXPECT_EQ(pivot(Json::array({{{"q", "i"}, {"v", 1}}, {{"q", "d"}, {"v", "0.25"}}, {{"q", "f"}, {"v", 0.5}}}), total),
            (std::vector<std::string>{"i=Int:1,d=Decimal:0.25,f=Float:0.5,_total=Float:1.75"}));
  // A config without the fields that base() sets is refused even when there are no rows, whereas
  // base() over no rows succeeds.
  EXPECT_FALSE(pivot_rows({}, PivotConfig{}).ok());
}

TEST(PivotTable, Unpivot) {
  // One row is enough: "a" has a value, "b" is Null and "c" does not exist.
  const Json rows = Json::array({{{"id", 1}, {"a", 10}, {"b", nullptr}}});
  struct Case {
    const char* name;
    std::string null_mode;
    std::string order;
    std::vector<std::string> columns;
    std::string key = "key";
    std::vector<std::string> out;
  };
  // Fields that are not listed stay on each output row, which is why "b" remains when only "a" is
  // rotated. An empty order behaves like identity_first. Name clashes are settled by write order:
  // normally the other fields come first, then key, then value, so the key text overwrites "id" in
  // its place. With key_first the other fields are written last, and id=1 overwrites the key text.
  const Case cases[] = {
      {"include", "include", "identity_first", {"a", "b"}, "key",
       {"id=Int:1,key=String:a,value=Int:10", "id=Int:1,key=String:b,value=Null:"}},
      {"exclude", "exclude", "identity_first", {"a", "b"}, "key", {"id=Int:1,key=String:a,value=Int:10"}},
      {"zero; a missing column counts as Null", "zero", "", {"a", "b", "c"}, "key",
       {"id=Int:1,key=String:a,value=Int:10", "id=Int:1,key=String:b,value=Int:0", "id=Int:1,key=String:c,value=Int:0"}},
      {"key_first", "include", "key_first", {"a"}, "key", {"key=String:a,value=Int:10,id=Int:1,b=Null:"}},
      {"a column listed twice is rotated twice", "include", "", {"a", "a"}, "key",
       {"id=Int:1,b=Null:,key=String:a,value=Int:10", "id=Int:1,b=Null:,key=String:a,value=Int:10"}},
      {"an other field named like the key takes the key text in place", "include", "", {"a"}, "id",
       {"id=String:a,b=Null:,value=Int:10"}},
      {"with key_first the other field's value replaces the key text", "include", "key_first", {"a"}, "id",
       {"id=Int:1,value=Int:10,b=Null:"}},
      {"key and value of one name: the value remains", "include", "", {"a"}, "value", {"id=Int:1,b=Null:,value=Int:10"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The value field name is left at its default, "value", which the expected rows rely on.
    PivotConfig config;
    config.pivot_mode = "unpivot";
    config.unpivot_columns = c.columns;
    config.unpivot_null_mode = c.null_mode;
    config.unpivot_order = c.order;
    config.unpivot_key_field = c.key;
    std::vector<plan::Row> out;
    // unpivot_row appends to the shared output, adding one row per listed column, or none for a
    // Null under "exclude".
    for (const plan::Row& row : rows_of(rows)) unpivot_row(row, config, out);
    std::vector<std::string> got;
    for (const plan::Row& row : out) got.push_back(velmora::testing::show_fields(row));
    EXPECT_EQ(got, c.out);
  }
}

TEST(PivotSettings, ColumnListsAndTheEmptyCellValue) {
  // Flattens the list to "value:alias;" text, so a missing alias shows as nothing after the colon.
  auto columns = [](Json v) {
    std::string out;
    for (const PivotColumn& c : read_pivot_columns(&v)) out += c.value + ":" + c.alias + ";";
    return out;
  };
  // Three accepted element forms: an object, whose extra member "x" is ignored, an array of the
  // value alone, and an array of value and alias.
  EXPECT_EQ(columns(Json::array({{{"value", "1"}, {"alias", "Q1"}, {"x", 1}}, Json::array({"2"}), Json::array({"3", "C"})})),
            "1:Q1;2:;3:C;");
  EXPECT_EQ(columns(" [[\"1\", \"A\"]] \n"), "1:A;");
  // White space around the JSON text is fine, as the case above shows, but any other text after it
  // makes the whole list empty.
  EXPECT_EQ(columns("[[\"1\"]] x"), "");
  EXPECT_EQ(columns(Json::array({Json::array({"1"}), {{"alias", "A"}}})), "");  // one bad element empties all
  // An array element must hold one or two texts; none and three are both refused.
  EXPECT_EQ(columns(Json::array({Json::array()})), "");
  EXPECT_EQ(columns(Json::array({Json::array({"1", "a", "b"})})), "");
  // The value has to be text, so the number 1 is not converted.
  EXPECT_EQ(columns(Json::array({{{"value", 1}}})), "");
  EXPECT_EQ(columns("Q1,Q2"), "");
  auto unpivot = [](Json v) { return read_unpivot_columns(&v); };
  EXPECT_EQ(unpivot(Json::array({"a", "b"})), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(unpivot("[\"a\", \"b\"]"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(unpivot("a,b").empty());
  // One element that is not text empties the whole list, as it does for pivot columns.
  EXPECT_TRUE(unpivot(Json::array({"a", 1})).empty());
  // A null pointer is accepted and gives an empty list.
  EXPECT_TRUE(read_unpivot_columns(nullptr).empty());
  struct Case {
    const char* text;
    const char* value;
  };
  // Spaces around a number are ignored and a leading plus is allowed, but "-" alone has no digits
  // and stays text. The 20-digit number exceeds a 64-bit signed integer, so it becomes a Float and
  // is rounded to the nearest double, ending in 168. Booleans are recognised in lower case only,
  // so "TRUE" stays text.
  const Case cases[] = {
      {"", "Null:"},          {" 0 ", "Int:0"},   {"-12", "Int:-12"},   {"+7", "Int:7"},
      {"1.5", "Float:1.5"},   {"-", "String:-"},  {"INF", "Float:inf"}, {"nan", "Float:NaN"},
      {"12345678901234567890", "Float:12345678901234567168"},          {"true", "Bool:true"},
      {"TRUE", "String:TRUE"}, {"false", "Bool:false"}, {"n/a", "String:n/a"}, {"1e3", "Float:1000"},
  };
  for (const Case& c : cases) EXPECT_EQ(velmora::testing::show_value(parse_null_value(c.text)), c.value) << c.text;
}

}  // namespace
}  // namespace velmora::nodes::pivot
