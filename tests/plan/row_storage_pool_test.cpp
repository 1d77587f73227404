#include "plan/row_storage_pool.h"

#include <gtest/gtest.h>

#include "support/show_value.h"

namespace velmora::plan {
namespace {

std::vector<std::vector<Value>> drain_pool() {
  std::vector<std::vector<Value>> lists;
  row_storage_pool().take(lists, RowStoragePool::kMaxLists, RowStoragePool::kMaxValues);
  return lists;
}

Row row_of(std::vector<Value> values) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < values.size(); ++i) names.push_back("f" + std::to_string(i));
  return Row(build_row_schema(std::move(names)), std::move(values));
}

TEST(RowStoragePool, KeepsShortTextsOnlyAndAtMostItsBound) {
  drain_pool();
  std::vector<Row> rows;
  rows.push_back(row_of({Value::string("short"), Value::string(std::string(200, 'x')), Value::integer(7),
                         Value::null(), Value::date("2026-01-02")}));
  rows.push_back(Row());  // a moved-out row: nothing to keep
  // Too wide a list to keep, between two that are kept.
  rows.push_back(row_of(std::vector<Value>(RowStoragePool::kMaxValues + 1, Value::string("w"))));
  rows.push_back(row_of({Value::string("second"), Value::floating(1.5)}));
  row_storage_pool().give_back(rows);
  auto lists = drain_pool();
  ASSERT_EQ(lists.size(), 2u);
  std::vector<std::string> shown;
  for (const auto& list : lists) {
    for (const Value& v : list) shown.push_back(testing::show_value(v));
  }
  // Long texts and every other kind that holds memory are freed; plain values hold none and
  // stay, as whoever refills a list sets every value.
  EXPECT_EQ(shown, (std::vector<std::string>{"String:short", "Null:", "Int:7", "Null:", "Null:", "String:second",
                                             "Float:1.5"}));

  std::vector<Row> many(RowStoragePool::kMaxLists + 10, row_of({Value::string("a")}));
  row_storage_pool().give_back(many);
  EXPECT_EQ(row_storage_pool().size(), RowStoragePool::kMaxLists);
  drain_pool();
}

TEST(RowStoragePool, SourceGivesListsOfTheAskedSizeWithRoom) {
  drain_pool();
  std::vector<Row> rows;
  rows.push_back(row_of({Value::string("old"), Value::string("older"), Value::string("oldest")}));
  row_storage_pool().give_back(rows);
  RowStorageSource source;
  for (std::size_t fields : {2u, 5u}) {
    std::vector<Value> values = source.take(fields);
    EXPECT_EQ(values.size(), fields);
    EXPECT_GE(values.capacity(), fields + row_spare_fields());
  }
}

// Spent rows go over as a batch and a producer refills their lists in turn: every list kept
// is handed out once, none twice, the rows without a usable list are passed over, and the
// batch's row list comes back to the next giver emptied, with its room.
TEST(RowStoragePool, ABatchOfSpentRowsIsRefilledListByList) {
  drain_pool();
  constexpr std::size_t kMarked = RowStoragePool::kMaxValues;  // a capacity no new list gets
  std::vector<Row> rows;
  rows.reserve(300);
  std::vector<const Value*> given;
  for (int i = 0; i < 300; ++i) {
    if (i % 7 == 3) {
      rows.push_back(Row());  // a row moved out: no list
      continue;
    }
    std::vector<Value> values;
    values.reserve(i % 11 == 5 ? 1 : kMarked);  // a list too small for the rows asked for
    values.push_back(Value::string("old " + std::to_string(i)));
    if (values.capacity() == kMarked) given.push_back(values.data());
    rows.push_back(row_of(std::move(values)));
  }
  const std::size_t capacity = rows.capacity();
  row_storage_pool().give_back(rows);
  EXPECT_TRUE(rows.empty());
  EXPECT_GE(rows.capacity(), capacity);
  EXPECT_GT(row_storage_pool().size(), 0u);

  RowStorageSource source;
  std::vector<const Value*> taken;
  std::vector<std::vector<Value>> held;  // kept, so a list handed out twice would show
  for (std::size_t k = 0; k < given.size() + 5; ++k) {
    std::vector<Value> values = source.take(2);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_GE(values.capacity(), 2 + row_spare_fields());
    if (values.capacity() == kMarked) taken.push_back(values.data());
    held.push_back(std::move(values));
  }
  EXPECT_EQ(taken, given);  // each kept list once, in the order the rows had them
  EXPECT_EQ(row_storage_pool().size(), 0u);
}

// A value of a spent list set to a text reads as that text alone, whatever it held: a text
// shorter, as long or longer (in place or on the heap), or a value of another kind.
TEST(RowStoragePool, AssignedTextReplacesWhatTheValueHeld) {
  const std::string heap_text = "a text too long to be held in place, on the heap";
  const std::vector<Value> held{Value::string("abcdef"), Value::string(heap_text), Value::string(""),
                                Value::integer(42), Value::null(), Value::date("2026-01-02")};
  const std::vector<std::string> texts{"", "x", "abc", "uvwxyz", "abcdefg", heap_text + " and more",
                                       std::string("in\0side", 7)};
  for (const Value& before : held) {
    for (const std::string& text : texts) {
      Value value = before;
      assign_text(value, text);
      EXPECT_EQ(testing::show_value(value), "String:" + text) << testing::show_value(before) << " <- " << text;
      ASSERT_NE(value.text_payload(), nullptr);
      EXPECT_EQ(value.text_payload()->size(), text.size());
      EXPECT_EQ(value.text_payload()->c_str()[text.size()], '\0');
    }
  }
}

}  // namespace
}  // namespace velmora::plan
