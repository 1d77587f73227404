/*
 * Pins rows, which pair a list of values with a shared schema of field names, and the helpers that
 * cache positions per schema. Rows built from the same names in the same order point to one schema
 * object, so the tests compare schema pointers and not just names. Merge plans, field slots and
 * column resolvers keep what they worked out for one schema and must notice when the next row has
 * another. Whatever changes a row has to keep its values and its schema equally long.
 */
#include "plan/row.h"

#include <gtest/gtest.h>

#include <thread>

#include "plan/column_resolver.h"
#include "plan/merge_plan.h"

namespace velmora::plan {
namespace {

std::vector<std::string> numbered(std::size_t n, const char* prefix = "f") {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < n; ++i) names.push_back(prefix + std::to_string(i));
  return names;
}

// "name=int" pairs of a row whose values are all Int.
std::string dump_ints(const Row& row) {
  std::string out;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i) out += ',';
    // Name and value are paired by position, so a value that lands in the wrong place shows up in
    // the text.
    out += row.names()[i] + "=" + std::to_string(row.values[i].as_int());
  }
  return out;
}

// Fields are put one at a time onto an empty row, so the order of the list becomes the order of
// the schema.
Row row_of(std::initializer_list<std::pair<const char*, std::int64_t>> fields) {
  Row row = new_empty_row();
  for (const auto& [name, v] : fields) put_row_field(row, name, Value::integer(v));
  return row;
}

TEST(RowSchema, FindsTheFirstOccurrenceScannedOrIndexed) {
  // Each schema has n + 1 fields: n - 1 numbered ones, "dup" at position 3 and "dup" again at the
  // end. For n = 11 that makes 12. At every size the lookup must give 3, the first of the two, and
  // must respect case.
  for (std::size_t n : {11u, 12u, 40u}) {
    auto names = numbered(n - 1);
    names.insert(names.begin() + 3, "dup");
    names.push_back("dup");
    auto schema = build_row_schema(names);
    EXPECT_EQ(find_field_index(*schema, "dup"), 3u) << n;
    EXPECT_EQ(find_field_index(*schema, "f0"), 0u) << n;
    EXPECT_EQ(find_field_index(*schema, "F0"), std::nullopt) << n;
    EXPECT_EQ(find_field_index(*schema, ""), std::nullopt) << n;
  }
}

TEST(RowSchema, RowsBuiltAlikeShareOneSchema) {
  Row a = row_of({{"a", 1}, {"b", 2}});
  Row b = row_of({{"a", 3}, {"b", 4}});
  // The same names in another order need another schema, since a schema also fixes the positions.
  Row c = row_of({{"b", 5}, {"a", 6}});
  EXPECT_EQ(a.schema, b.schema);
  EXPECT_NE(a.schema, c.schema);
  EXPECT_EQ(new_empty_row().schema, empty_row_schema());
}

TEST(RowSchema, ExtensionCacheStopsAt256) {
  // Schemas of the same names are one shared schema: a name no other test uses keeps the
  // extensions other tests made of theirs out of this count.
  auto base = build_row_schema({"extension-cache-base"});
  // Exactly as many distinct names as the cache holds, so each extension is kept and asking again
  // returns the same object.
  auto names = numbered(RowSchema::kMaxCachedExtensions);
  for (const auto& n : names) extend_row_schema(base, n);
  EXPECT_EQ(base->cached_extensions(), RowSchema::kMaxCachedExtensions);
  for (const auto& n : names) EXPECT_EQ(extend_row_schema(base, n), extend_row_schema(base, n)) << n;

  // With the cache full, an extension is still built but not remembered, so two calls give two
  // objects with equal names. Equal schema pointers therefore prove equal names, but different
  // pointers do not prove different names.
  auto once = extend_row_schema(base, "one-more");
  auto twice = extend_row_schema(base, "one-more");
  EXPECT_NE(once, twice);
  EXPECT_EQ(twice->names(), (std::vector<std::string>{"extension-cache-base", "one-more"}));
  EXPECT_EQ(base->cached_extensions(), RowSchema::kMaxCachedExtensions);
}

TEST(RowSchema, ConcurrentExtensionsAgreeOnOneSchema) {
  auto base = build_row_schema({"x"});
  std::vector<RowSchemaPtr> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t)
    threads.emplace_back([&, t] {
      // Every thread walks the same 50 names four times, so they compete to create each extension.
      // The last step is i = 199, and 199 % 50 = 49, so each thread ends on "y49". Each writes
      // only its own element of seen, which is read after the joins.
      for (int i = 0; i < 200; ++i) seen[t] = extend_row_schema(base, "y" + std::to_string(i % 50));
    });
  for (auto& th : threads) th.join();
  for (const auto& s : seen) EXPECT_EQ(s, extend_row_schema(base, "y49"));
}

TEST(Row, SetKeepsPositionsAndAppendsNewFields) {
  Row row = row_of({{"a", 1}, {"b", 2}});
  // Setting an existing field returns the value it replaced and keeps its position; setting a new
  // one appends it and returns nothing.
  auto old = set_row_field(row, "a", Value::integer(10));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->as_int(), 1);
  EXPECT_FALSE(set_row_field(row, "c", Value::integer(3)).has_value());
  EXPECT_EQ(dump_ints(row), "a=10,b=2,c=3");

  // An existing field keeps its value, so 99 is dropped and b stays 2.
  add_row_field_if_absent(row, "b", Value::integer(99));
  add_row_field_if_absent(row, "d", Value::integer(4));
  EXPECT_EQ(dump_ints(row), "a=10,b=2,c=3,d=4");
  EXPECT_EQ(get_row_field(row, "d")->as_int(), 4);
  EXPECT_EQ(get_row_field(row, "D"), nullptr);

  NameMap<Value> map;
  map.emplace("x", Value::integer(1));
  map.emplace("y", Value::integer(2));
  // Only the size and a lookup by name are checked, so this test promises no field order for a row
  // made from a map.
  Row from_map = row_from_map(std::move(map));
  EXPECT_EQ(from_map.size(), 2u);
  EXPECT_EQ(get_row_field(from_map, "y")->as_int(), 2);
}

TEST(Row, HintedLookupCorrectsItsHint) {
  Row row = row_of({{"a", 1}, {"b", 2}, {"c", 3}});
  struct Case {
    std::size_t hint;
    const char* name;
    std::optional<std::int64_t> value;
    std::size_t hint_after;
  };
  // A hint is only a guess at the position. A wrong one, even 99 in a row of three fields, still
  // leads to the right value and is then corrected. A name that is not found leaves the hint as it
  // was, so 1 stays 1 and 99 stays 99.
  const Case cases[] = {
      {2, "c", 3, 2}, {0, "c", 3, 2}, {99, "b", 2, 1}, {1, "zz", std::nullopt, 1}, {99, "zz", std::nullopt, 99},
  };
  for (const auto& c : cases) {
    std::atomic<std::size_t> hint{c.hint};
    const Value* v = get_row_field_hinted(row, c.name, hint);
    EXPECT_EQ(v ? std::optional<std::int64_t>(v->as_int()) : std::nullopt, c.value) << c.name;
    EXPECT_EQ(hint.load(), c.hint_after) << c.name;
  }
}

std::vector<Value> ints(std::initializer_list<std::int64_t> list) {
  std::vector<Value> out;
  for (auto i : list) out.push_back(Value::integer(i));
  return out;
}

TEST(MergePlan, MergesFieldsIntoRows) {
  struct Case {
    std::vector<std::string> names;
    std::initializer_list<std::int64_t> values;
    bool keep_existing;
    const char* expected;
  };
  // When a name is listed twice, the second one meets the field the first has just added:
  // overwriting leaves 31, keeping the existing value leaves 30. A name without a value adds no
  // field, so "d" does not appear in the row.
  const Case cases[] = {
      {{"b", "c"}, {20, 30}, false, "a=1,b=20,c=30"},
      {{"b", "c"}, {20, 30}, true, "a=1,b=2,c=30"},
      {{"c", "c"}, {30, 31}, false, "a=1,b=2,c=31"},
      {{"c", "c"}, {30, 31}, true, "a=1,b=2,c=30"},
      {{"a", "c", "d"}, {10, 30}, false, "a=10,b=2,c=30"},   // fewer values: first names only
      {{"a", "c"}, {10, 30, 40}, false, "a=10,b=2,c=30"},    // extra values dropped
      {{"a", "c"}, {10, 30, 40}, true, "a=1,b=2,c=30"},
  };
  for (const auto& c : cases) {
    MergePlan plan(c.names);
    Row row = row_of({{"a", 1}, {"b", 2}});
    merge_fields_into_row(plan, row, ints(c.values), c.keep_existing);
    EXPECT_EQ(dump_ints(row), c.expected);
    // A schema extended for a name that got no value would break this.
    EXPECT_EQ(row.values.size(), row.schema->size());
  }
}

// Where every name is new, making the values straight into the row gives the very row a merge
// gives; a name the row has, or one listed twice, needs the merge.
TEST(MergePlan, AppendsInPlaceOnlyWhereEveryNameIsNew) {
  struct Case {
    std::vector<std::string> names;
    bool only_appends;
  };
  // An empty list of names counts as appending. {"c", "c"} does not, although the row has no "c",
  // because the second would collide with the first.
  const Case cases[] = {
      {{"c", "d"}, true}, {{}, true}, {{"b", "c"}, false}, {{"c", "c"}, false}, {{"c", "a"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.size() > 0 ? c.names[0] + "," + c.names.back() : "none");
    MergePlan plan(c.names);
    Row appended = row_of({{"a", 1}, {"b", 2}});
    ASSERT_EQ(plan.only_appends(appended), c.only_appends);
    if (!c.only_appends) continue;
    const std::size_t fields = appended.size();
    const Value* storage = nullptr;
    plan.append_fields(appended, [&](std::size_t i, std::vector<Value>& out) {
      // The value is made while the row still has only its own fields, into a list that has
      // room for every value appended (one a value being made may read).
      EXPECT_EQ(&out, &appended.values);
      EXPECT_EQ(appended.schema->size(), fields);
      // The address from the first call is the reference for the later ones: growing the list
      // between two values would move it.
      if (i == 0) storage = out.data();
      EXPECT_EQ(out.data(), storage);
      EXPECT_LT(out.size(), out.capacity());
      out.push_back(Value::integer(static_cast<std::int64_t>(10 + i)));
    });
    Row merged = row_of({{"a", 1}, {"b", 2}});
    std::vector<Value> values;
    for (std::size_t i = 0; i < c.names.size(); ++i) values.push_back(Value::integer(static_cast<std::int64_t>(10 + i)));
    // Keeping existing values makes no difference here, as none of the names is in the row yet.
    merge_fields_into_row(plan, merged, std::move(values), true);
    EXPECT_EQ(dump_ints(appended), dump_ints(merged));
    EXPECT_EQ(appended.schema, merged.schema);
  }
  // The answer follows the schema of the row at hand.
  MergePlan plan({"x"});
  EXPECT_TRUE(plan.only_appends(row_of({{"a", 1}})));
  EXPECT_FALSE(plan.only_appends(row_of({{"x", 1}})));
  EXPECT_TRUE(plan.only_appends(row_of({{"a", 1}})));
}

TEST(Row, SetThroughASlotFollowsEachRowsSchema) {
  FieldSlot slot;
  // One slot serves four rows where "b" sits at 1, at 0, nowhere, and at 1 again. The position
  // learned from the first row would lie outside the second, which has a single field, and in the
  // third "b" has to be appended.
  Row rows[] = {row_of({{"a", 1}, {"b", 2}}), row_of({{"b", 3}}), row_of({{"a", 4}}), row_of({{"a", 5}, {"b", 6}})};
  const char* expected[] = {"a=1,b=20", "b=20", "a=4,b=20", "a=5,b=20"};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    put_row_field(rows[i], "b", Value::integer(20), slot);
    EXPECT_EQ(dump_ints(rows[i]), expected[i]);
  }
}

TEST(MergePlan, ReusesItsPlanWhileTheSchemaStays) {
  MergePlan plan({"x", "a"});
  Row first = row_of({{"a", 1}});
  Row second = row_of({{"a", 2}});
  // Values follow the order of the plan's names, not that of the row: 7 goes to x, which is
  // appended, and 8 overwrites a at position 0.
  merge_fields_into_row(plan, first, ints({7, 8}), false);
  auto result = plan.result_schema();
  merge_fields_into_row(plan, second, ints({9, 10}), false);
  EXPECT_EQ(plan.result_schema(), result);
  EXPECT_EQ(first.schema, second.schema);
  EXPECT_EQ(dump_ints(second), "a=10,x=9");

  // A row with another schema makes the plan work out its positions afresh: now x is overwritten
  // and a is appended, and the source schema becomes that of this row.
  Row other = row_of({{"x", 1}});
  merge_fields_into_row(plan, other, ints({5, 6}), false);
  EXPECT_EQ(dump_ints(other), "x=5,a=6");
  EXPECT_EQ(plan.source_schema(), row_of({{"x", 0}}).schema);
}

TEST(ColumnResolver, ResolvesAgainOnlyWhenTheSchemaObjectChanges) {
  // Columns are asked for by their index in this list: 0 is "b" and 1 is "missing", which gives a
  // null pointer.
  ColumnResolver resolver({"b", "missing"});
  Row s = row_of({{"a", 1}, {"b", 2}});
  Row s2 = row_of({{"a", 5}, {"b", 6}});
  Row t = row_of({{"b", 3}});
  EXPECT_EQ(get_mapped_column_value(resolver, s, 0)->as_int(), 2);
  EXPECT_EQ(get_mapped_column_value(resolver, s2, 0)->as_int(), 6);
  EXPECT_EQ(get_mapped_column_value(resolver, s, 1), nullptr);
  // s and s2 share a schema, so one resolution serves all three lookups, including the one that
  // finds nothing.
  EXPECT_EQ(resolver.resolutions(), 1u);
  EXPECT_EQ(get_mapped_column_value(resolver, t, 0)->as_int(), 3);
  EXPECT_EQ(get_mapped_column_value(resolver, s, 0)->as_int(), 2);
  // Only the latest schema is remembered: going to t resolves a second time, and coming back to s
  // a third.
  EXPECT_EQ(resolver.resolutions(), 3u);
}

TEST(Row, ListsMissingFieldsOnlyWhenAsked) {
  Row row = row_of({{"a", 1}});
  // "x" is listed twice and is reported twice, in the order of the keys. With the flag off the
  // result is empty although fields are missing.
  std::vector<std::string> keys{"a", "x", "y", "x"};
  auto same = [](const std::string& k) -> const std::string& { return k; };
  EXPECT_TRUE(list_missing_fields(row, false, keys, same).empty());
  EXPECT_EQ(list_missing_fields(row, true, keys, same), (std::vector<std::string>{"x", "y", "x"}));
}

}  // namespace
}  // namespace velmora::plan
