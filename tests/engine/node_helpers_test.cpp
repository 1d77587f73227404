// Helpers for node bodies: truth of values, the short-slice row sort, text cuts, the API
// root, the responder header maps, and the source parameter row.
#include <cmath>
#include <chrono>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "engine/node_helpers.h"
#include "engine/parameter_row.h"
#include "engine/responder_registry.h"
#include "runtime/runtime.h"
#include "engine_test_kit.h"
#include "expr/compiled_expr.h"
#include "expr/operators.h"

namespace velmora::engine::test {
namespace {

using plan::Value;

// Truth depends on the kind of value and then on its content. Text is false only for the exact
// strings "", "0" and "false", with no trimming and no case folding, so " 0", "0.0" and "False"
// are true. Numbers are false at zero whatever their sign or scale, and NaN is true. A null value
// is false, but a JSON value holding null is true, as is a date-time with empty text.
TEST(NodeHelpers, TruthOfValues) {
  struct Case {
    Value value;
    bool truth;
  };
  const Case cases[] = {
      {Value::null(), false},
      {Value::boolean(false), false},
      {Value::boolean(true), true},
      {Value::integer(0), false},
      {Value::integer(-3), true},
      {Value::floating(0.0), false},
      {Value::floating(-0.0), false},
      {Value::floating(std::numeric_limits<double>::quiet_NaN()), true},
      {Value::decimal(*plan::Decimal::parse("0.000")), false},
      {Value::decimal(*plan::Decimal::parse("-0.0")), false},
      {Value::decimal(*plan::Decimal::parse("0.01")), true},
      {Value::string(""), false},
      {Value::string("0"), false},
      {Value::string("false"), false},
      {Value::string("False"), true},
      {Value::string("FALSE"), true},
      {Value::string(" 0"), true},
      {Value::string("0.0"), true},
      {Value::string("no"), true},
      {Value::date("1970-01-01"), true},
      {Value::date_time(""), true},
      {Value::json(json::Json(nullptr)), true},
      {Value::json(json::Json::array()), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(plan::value_to_text(c.value));
    EXPECT_EQ(expr::value_is_truthy(c.value), c.truth);
  }
}

TEST(NodeHelpers, ConditionOnAMissingFieldIsFalse) {
  plan::Row row = plan::new_empty_row();
  // "yes" is none of the false strings, so the first condition holds because of the field's
  // content. The second refers to a field the row lacks and has to give false, not an error.
  plan::put_row_field(row, "flag", Value::string("yes"));
  expr::EvalContext ctx;
  ctx.add_input(expr::kRowInput, row);
  EXPECT_TRUE(eval_condition(expr::compile_expr(expr::ExprNode(expr::DirectFieldRefNode{"flag"})), ctx));
  EXPECT_FALSE(eval_condition(expr::compile_expr(expr::ExprNode(expr::DirectFieldRefNode{"nope"})), ctx));
}

// An absent k leaves the field out of the row altogether, while Value::null() stores a field that
// holds null. The sort test needs both forms, because they have to land in the same group.
plan::Row keyed(const char* id, std::optional<Value> k, std::optional<Value> k2 = std::nullopt) {
  plan::Row row = plan::new_empty_row();
  plan::put_row_field(row, "id", Value::string(id));
  if (k) plan::put_row_field(row, "k", std::move(*k));
  if (k2) plan::put_row_field(row, "k2", std::move(*k2));
  return row;
}

// Joins the one-letter ids so that a whole row order can be compared as one string. The field
// lookup is dereferenced unchecked, so a row without an id must not be passed.
std::string ids(const std::vector<plan::Row>& rows) {
  std::string out;
  for (const plan::Row& r : rows) out += plan::value_to_text(*plan::get_row_field(r, "id"));
  return out;
}

TEST(NodeHelpers, InsertionSortIsStableAndPutsEmptyValuesLast) {
  // The sort works in place, so each direction starts from a freshly built vector in the original
  // order a to f.
  auto rows = [] {
    return std::vector<plan::Row>{keyed("a", Value::integer(2)), keyed("b", Value::null()), keyed("c", Value::integer(1)),
                                  keyed("d", std::nullopt), keyed("e", Value::integer(2)), keyed("f", Value::string("1"))};
  };
  std::vector<plan::Row> asc = rows();
  std::vector<plan::SortKey> up{{"k", false}};
  insertion_sort_rows(asc, up);
  // The integer 1 and the text "1" compare equal, so c and f keep their input order. The two 2s
  // follow as a, e, and the null and the missing field come last as b, d.
  EXPECT_EQ(ids(asc), "cfaebd");
  std::vector<plan::Row> desc = rows();
  std::vector<plan::SortKey> down{{"k", true}};
  insertion_sort_rows(desc, down);
  // Descending reverses the order of the groups, which puts the empty values b, d first, but it
  // does not reverse ties: a stays before e and c before f.
  EXPECT_EQ(ids(desc), "bdaecf");

  std::vector<plan::Row> two{keyed("a", Value::integer(1), Value::integer(2)), keyed("b", Value::integer(0), Value::integer(9)),
                             keyed("c", Value::integer(1), Value::integer(1))};
  std::vector<plan::SortKey> keys{{"k", false}, {"k2", false}};
  insertion_sort_rows(two, keys);
  // b leads with k = 0. a and c tie at k = 1, so k2 decides, and c with 1 goes before a with 2.
  EXPECT_EQ(ids(two), "bca");
}

// The length counts bytes and may equal the full size, as 12 does here. A cut past the end throws,
// and so does one inside a character: "é" takes two bytes in UTF-8, so a cut at 1 would split it.
TEST(NodeHelpers, TakeStrPrefix) {
  EXPECT_EQ(take_str_prefix("dir/sub/file", 0), "");
  EXPECT_EQ(take_str_prefix("dir/sub/file", 7), "dir/sub");
  EXPECT_EQ(take_str_prefix("dir/sub/file", 12), "dir/sub/file");
  EXPECT_THROW(take_str_prefix("é/x", 1), std::logic_error);
  EXPECT_THROW(take_str_prefix("abc", 4), std::logic_error);
}

// The order of steps shows in the odd cases. Surrounding whitespace, the no-break space included,
// goes first, then an empty result selects the default, and only then are trailing slashes cut. So
// "///" ends up empty instead of becoming the default, and a space uncovered by cutting the last
// slash stays.
TEST(NodeHelpers, GithubBaseUrl) {
  EXPECT_EQ(normalize_github_base_url(""), "https://api.github.com");
  EXPECT_EQ(normalize_github_base_url(" \u00a0\t"), "https://api.github.com");
  EXPECT_EQ(normalize_github_base_url("  https://git.example/api/v3// "), "https://git.example/api/v3");
  EXPECT_EQ(normalize_github_base_url("https://h/x /"), "https://h/x ");
  EXPECT_EQ(normalize_github_base_url("///"), "");
}

TEST(ResponderRegistry, StoredMapsReplaceTheWholeMap) {
  store_named_text_map("nobody-listens", {{"X-A", "1"}});  // no entry: nothing happens
  EXPECT_EQ(responder_registry().headers_of("nobody-listens"), nullptr);

  ResponderEntry entry;
  // Taken before the entry is moved away, so the test can watch the same map that the registry
  // writes to.
  auto headers = entry.headers;
  responder_registry().insert("resp-1", std::move(entry));
  store_named_text_map("resp-1", {{"X-A", "1"}, {"X-B", "2"}});
  store_named_text_map("resp-1", {{"X-B", "3"}});
  // X-A from the first store is gone, which shows a replacement and not a merge.
  EXPECT_EQ(headers->snapshot(), (HeaderMap{{"X-B", "3"}}));
  responder_registry().remove("resp-1");
  EXPECT_EQ(responder_registry().headers_of("resp-1"), nullptr);
}

TEST(ResponderRegistry, AReplacedEntryStopsItsListener) {
  auto [sender, receiver] = runtime::make_oneshot<runtime::Unit>();
  ResponderEntry first;
  // The sender is moved into the entry, so the registry ends up holding its only owner. Any
  // further copy of this pointer would keep the receiver waiting after the entry is replaced.
  first.stop = std::make_shared<runtime::OneshotSender<runtime::Unit>>(std::move(sender));
  responder_registry().insert("resp-2", std::move(first));
  responder_registry().insert("resp-2", ResponderEntry{});
  runtime::Runtime rt(1);
  // Released without a value: the old listener's signal to stop.
  std::optional<runtime::Unit> got = run_bounded(rt, receiver.receive(), std::chrono::seconds(5));
  EXPECT_FALSE(got.has_value());
  responder_registry().remove("resp-2");
}

// A channel holding `n` rows {n: i} whose senders are all gone.
PortReceiver ended_input(int n) {
  // Nobody reads while the rows are sent, so n has to fit within port_capacity, or the blocking
  // send would wait for ever.
  auto [sender, receiver] = PortChannel::create(port_capacity);
  for (int i = 1; i <= n; ++i) {
    plan::Row row = plan::new_empty_row();
    plan::put_row_field(row, "n", Value::integer(i));
    EXPECT_FALSE(sender.send_blocking(std::move(row)).has_value());
  }
  // A structured binding is not moved implicitly on return, hence the explicit move. The sender
  // dies here, so a reader sees the end of input right after the buffered rows.
  return std::move(receiver);
}

// No input and an input that ends empty both succeed without a row. With three rows the error
// gives the exact count, so the reader goes on counting past the second row.
TEST(ParameterRow, OneOptionalRow) {
  runtime::Runtime rt(2);
  auto none = run_bounded(rt, read_parameter_row("q1", "source_db", std::nullopt));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  auto empty = run_bounded(rt, read_parameter_row("q1", "source_db", ended_input(0)));
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->has_value());

  auto one = run_bounded(rt, read_parameter_row("q1", "source_db", ended_input(1)));
  ASSERT_TRUE(one.ok());
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ(int_field(**one, "n"), 1);

  auto three = run_bounded(rt, read_parameter_row("q1", "source_db", ended_input(3)));
  ASSERT_FALSE(three.ok());
  EXPECT_EQ(three.error(),
            "source_db q1: 3 rows arrived on the input, but a source node is configured with a SINGLE parameter row. "
            "Reduce the upstream flow to one row (for example with an aggregate or a filter), or disconnect the edge "
            "and configure the node from the panel.");
}

// Here the two empty cases differ: no input gives no value, while a connected input without rows
// gives an empty list.
TEST(ParameterRow, EveryRow) {
  runtime::Runtime rt(2);
  EXPECT_FALSE(run_bounded(rt, read_parameter_rows(std::nullopt)).has_value());
  auto empty = run_bounded(rt, read_parameter_rows(ended_input(0)));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto rows = run_bounded(rt, read_parameter_rows(ended_input(1000)));
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1000u);
  EXPECT_EQ(int_field(rows->back(), "n"), 1000);
}

TEST(ParameterRow, AnUpstreamStillSendingKeepsTheSourceWaiting) {
  runtime::Runtime rt(2);
  auto [sender, receiver] = PortChannel::create(port_capacity);
  auto reading = runtime::spawn_on<Result<std::optional<plan::Row>>>(rt.executor(),
                                                             read_parameter_row("s", "source_file", std::move(receiver)));
  // Waiting until the reader is parked on the channel makes the next check meaningful; otherwise
  // the task might merely not have started yet.
  ASSERT_TRUE(velmora::test::eventually([&] { return sender.receiver_waiting(); }));
  EXPECT_FALSE(reading.is_finished());
  sender.release();
  auto ended = reading.wait();
  ASSERT_FALSE(ended.is_panic() || ended.is_cancelled());
  EXPECT_TRUE(ended.value().ok());
}

}  // namespace
}  // namespace velmora::engine::test
