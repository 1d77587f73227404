#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace velmora::json {
namespace {

std::ptrdiff_t blocks_here() { return storage::blocks_made_less_freed_here(); }

// Documents of every shape, small ones that fit a first block and large ones that take more
// blocks, parts too large for a block, repeated keys (a value replaced while reading), escapes
// and texts longer than a string keeps inline.
std::vector<std::string> storage_cases() {
  std::vector<std::string> cases = {
      R"({"id":1,"name":"customer_0000001","city":"Milano","qty":3,"price":1.5})",
      "{}", "[]", "\"x\"", "42", "null",
      R"({"a":{"x":1,"x":{"y":"a text well past the inline room"}},"b":[{"k":1,"k":2}],"a":[3]})",
      R"({"s":"q\"b\\s\/n\n\t\u00e9\ud83d\ude00","t":"citt\u00e0 plain"})",
      R"([[],[[]],{"":""},{"a":{},"b":[]}])",
  };
  std::string wide = "{";
  for (int i = 0; i < 300; ++i) wide += "\"member_" + std::to_string(i) + "\":\"value number " + std::to_string(i) + "\",";
  cases.push_back(wide + "\"last\":[1,2,3]}");
  std::string long_array = "[";
  for (int i = 0; i < 3000; ++i) long_array += std::to_string(i) + ",";
  cases.push_back(long_array + "0]");
  std::string records = "[";
  for (int i = 0; i < 500; ++i) records += R"({"n":)" + std::to_string(i) + R"(,"name":"a name past the inline room"},)";
  cases.push_back(records + "{}]");
  return cases;
}

// Made in a block scope, a document equals the one read on the heap; a copy made outside any
// scope stays whole when the original goes; dropped on another thread, every block it took
// goes back.
TEST(JsonStorage, DocumentsMadeInBlocksEqualTheHeapOnesAndGiveEveryBlockBack) {
  for (const std::string& text : storage_cases()) {
    SCOPED_TRACE(text.substr(0, 80));
    auto heap = parse(text);
    ASSERT_TRUE(heap.ok()) << heap.error();
    const std::ptrdiff_t before = blocks_here();
    std::optional<Json> in_blocks;
    {
      DocumentBlockScope scope;
      auto read = parse(text);
      ASSERT_TRUE(read.ok()) << read.error();
      in_blocks = std::move(*read);
    }
    EXPECT_EQ(*in_blocks, *heap);
    EXPECT_EQ(to_compact(*in_blocks), to_compact(*heap));
    if (in_blocks->is_object()) {
      EXPECT_TRUE(storage::in_block(&in_blocks->get_ref<const Json::object_t&>()));
    }
    if (in_blocks->is_array()) {
      EXPECT_TRUE(storage::in_block(&in_blocks->get_ref<const Json::array_t&>()));
    }
    const Json copy = *in_blocks;
    if (copy.is_object()) {
      EXPECT_FALSE(storage::in_block(&copy.get_ref<const Json::object_t&>()));
    }
    std::ptrdiff_t there = 0;
    std::thread([&] {
      in_blocks.reset();
      there = blocks_here();
    }).join();
    EXPECT_EQ(blocks_here() - before + there, 0);
    EXPECT_EQ(copy, *heap);
  }
}

// A part taken out of a document keeps its block after the document went, and gives it back
// when it goes itself; scopes nest, the inner one's documents in blocks of their own.
TEST(JsonStorage, PartsKeepTheirBlockAndScopesNest) {
  const std::ptrdiff_t before = blocks_here();
  Json part;
  {
    Json doc;
    {
      DocumentBlockScope scope;
      doc = *parse(R"({"a":{"b":"a text longer than a string keeps inline","c":[1,2,3]},"d":"x"})");
    }
    part = std::move(doc["a"]);
  }
  EXPECT_EQ(blocks_here() - before, 1);
  EXPECT_EQ(to_compact(part), R"({"b":"a text longer than a string keeps inline","c":[1,2,3]})");
  part = nullptr;
  EXPECT_EQ(blocks_here() - before, 0);

  std::vector<Json> docs;
  {
    DocumentBlockScope outer;
    docs.push_back(*parse(R"({"outer":1})"));
    {
      DocumentBlockScope inner;
      docs.push_back(*parse(R"({"inner":[true,false]})"));
    }
    docs.push_back(*parse(R"({"outer":2})"));
  }
  docs.push_back(*parse(R"({"heap":null})"));
  EXPECT_EQ(to_compact(Json(docs)), R"([{"outer":1},{"inner":[true,false]},{"outer":2},{"heap":null}])");
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(storage::in_block(&docs[i].get_ref<const Json::object_t&>())) << i;
  EXPECT_FALSE(storage::in_block(&docs[3].get_ref<const Json::object_t&>()));
  docs.erase(docs.begin() + 1);  // the inner document alone
  EXPECT_EQ(to_compact(Json(docs)), R"([{"outer":1},{"outer":2},{"heap":null}])");
  docs.clear();
  EXPECT_EQ(blocks_here() - before, 0);
}

}  // namespace
}  // namespace velmora::json
