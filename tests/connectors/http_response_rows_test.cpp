// Rows of an HTTP answer for each responseType, the four response fields first, the simple
// JSON path, and the headers object.
#include "connectors/http_response_rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plan/value.h"
#include "support/node_props.h"

namespace velmora::connectors::test {
namespace {

using json::Json;
using plan::Value;
using ::testing::ElementsAre;
using velmora::test::spec_of;

// Feeds hand-made answers to the row builder without any network. A body goes through answer()
// into a response, rows_of() turns that into rows under the given node properties, and field()
// reads single values back for comparison. The metadata is computed from the same response and
// passed in beside it, and its four fields lead each row. Path selection and error rows are also
// checked directly.
HttpResponse answer(std::string body, std::string content_type = "application/json") {
  HttpResponse a;
  a.status = 200;
  a.body = std::move(body);
  a.content_type = content_type;
  a.headers = {{"content-type", content_type}};
  return a;
}

// The latency is fixed at 12 so that latency_ms can be compared exactly. A failed build is
// recorded without stopping the test and gives an empty vector, so index the result only where
// rows are certain.
std::vector<plan::Row> rows_of(Json props, const HttpResponse& a) {
  auto rows = build_response_rows(spec_of(std::move(props)), a, make_response_meta(a, 12));
  EXPECT_TRUE(rows) << rows.error();
  return rows ? *rows : std::vector<plan::Row>{};
}

// An absent field yields a marker string instead of null, which keeps "not in the row" apart from
// "present and null". The marker is static so that a reference to it stays valid; otherwise the
// reference is only good while the row lives.
const Value& field(const plan::Row& row, std::string_view name) {
  static const Value missing = Value::string("<missing>");
  const Value* v = plan::get_row_field(row, name);
  return v ? *v : missing;
}

TEST(HttpResponseRows, JsonRecords) {
  const HttpResponse data = answer(R"({"data": [{"id": 1}, {"id": 2}]})");
  std::vector<plan::Row> rows = rows_of({{"jsonPath", "$.data"}}, data);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_THAT(rows[1].names(), ElementsAre("status_code", "content_type", "latency_ms", "headers", "id"));
  EXPECT_EQ(field(rows[0], "status_code"), Value::integer(200));
  EXPECT_EQ(field(rows[0], "content_type"), Value::string("application/json"));
  EXPECT_EQ(field(rows[0], "latency_ms"), Value::integer(12));
  EXPECT_EQ(field(rows[0], "headers"), Value::json(Json{{"content-type", "application/json"}}));
  EXPECT_EQ(field(rows[1], "id"), Value::integer(2));

  // Without a path the whole object is one record, so the array stays a single value in the field
  // "data" instead of being split into rows.
  rows = rows_of(Json::object(), data);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(field(rows[0], "data"), Value::json(Json::parse(R"([{"id": 1}, {"id": 2}])")));

  // Elements that are not objects have no member names and go under "value". The last number is
  // 2^64 - 1, too large for a signed 64-bit integer, so it arrives as floating point. A null
  // element still makes a row.
  rows = rows_of(Json::object(), answer(R"([1, "a", null, 18446744073709551615])"));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(field(rows[0], "value"), Value::integer(1));
  EXPECT_EQ(field(rows[1], "value"), Value::string("a"));
  EXPECT_EQ(field(rows[2], "value"), Value::null());
  EXPECT_EQ(field(rows[3], "value"), Value::floating(18446744073709551615.0));

  // The property is JSON inside a string. The entry 5 is ignored, "missing" gives a null column,
  // and x is dropped because it is not listed.
  rows = rows_of({{"customFields", R"([{"name": "id"}, 5, {"name": "missing"}])"}}, answer(R"({"id": 7, "x": 1})"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_THAT(rows[0].names(), ElementsAre("status_code", "content_type", "latency_ms", "headers", "id", "missing"));
  EXPECT_EQ(field(rows[0], "missing"), Value::null());
  // An object is not a list of fields, so no selection applies: four response fields plus id and x
  // make six.
  EXPECT_EQ(rows_of({{"customFields", "{}"}}, answer(R"({"id": 7, "x": 1})"))[0].size(), 6u);

  // A record member named like a response field takes its place.
  rows = rows_of(Json::object(), answer(R"({"headers": "mine", "z": 0})"));
  // The record's own value wins, but the column keeps its fourth position.
  EXPECT_THAT(rows[0].names(), ElementsAre("status_code", "content_type", "latency_ms", "headers", "z"));
  EXPECT_EQ(field(rows[0], "headers"), Value::string("mine"));

  // An unparsable body, a path that leads nowhere and a path to null all succeed with zero rows;
  // none of them is an error.
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"$", "not json"}, {"$.missing", R"({"a": 1})"}, {"$.a", R"({"a": null})"}})
    EXPECT_TRUE(rows_of({{"jsonPath", path}}, answer(body)).empty()) << path << " " << body;
}

TEST(HttpResponseRows, RawBinaryAndTextModes) {
  // The raw mode gives a row even for a body that is not JSON: the text is kept and body_parsed is
  // null.
  std::vector<plan::Row> rows = rows_of({{"responseType", "json_raw"}}, answer("not json"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(field(rows[0], "body"), Value::string("not json"));
  EXPECT_EQ(field(rows[0], "body_parsed"), Value::null());
  rows = rows_of({{"responseType", "json_raw"}}, answer(R"({"k": [1]})"));
  EXPECT_EQ(field(rows[0], "body_parsed"), Value::json(Json::parse(R"({"k": [1]})")));

  // The explicit length is needed because the data starts with a NUL byte. Bytes 00 FF 68 69
  // encode to "AP9oaQ==", and content_length counts the four original bytes, not the eight
  // characters.
  rows = rows_of({{"responseType", "binary"}}, answer(std::string("\x00\xFFhi", 4), "application/pdf"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_THAT(rows[0].names(), ElementsAre("status_code", "content_type", "latency_ms", "headers", "content", "content_length"));
  EXPECT_EQ(field(rows[0], "content"), Value::string("AP9oaQ=="));
  EXPECT_EQ(field(rows[0], "content_length"), Value::integer(4));

  // Text in the answer's charset; malformed UTF-8 replaced.
  rows = rows_of({{"responseType", "text"}}, answer("caf\xE9", "text/plain; charset=\"ISO-8859-1\""));
  EXPECT_EQ(field(rows[0], "body"), Value::string("caf\xC3\xA9"));
  // An unknown responseType is handled as text. The byte FF cannot occur in UTF-8 and becomes
  // U+FFFD, the bytes EF BF BD.
  rows = rows_of({{"responseType", "other"}}, answer("a\xFF", "text/plain"));
  EXPECT_EQ(field(rows[0], "body"), Value::string("a\xEF\xBF\xBD"));
}

TEST(HttpResponseRows, MetaOfTheAnswer) {
  HttpResponse a = answer("{}", "text/plain\x01");
  a.status = 503;
  // For a repeated name the last value wins at the position of the first. A value with non-ASCII
  // bytes becomes an empty string, as does the content type above with its control character.
  a.headers = {{"x-a", "1"}, {"link", "<u>"}, {"x-a", "2"}, {"x-bin", "caf\xC3\xA9"}};
  const ResponseMeta meta = make_response_meta(a, 7);
  EXPECT_EQ(meta.status, 503);
  EXPECT_EQ(meta.content_type, "");
  EXPECT_EQ(json::to_compact(meta.headers), R"({"x-a":"2","link":"<u>","x-bin":""})");
  EXPECT_EQ(field(http_error_row("boom"), "_error"), Value::string("boom"));
  EXPECT_THAT(http_error_row("boom").names(), ElementsAre("status_code", "content_type", "latency_ms", "headers", "_error"));
}

TEST(HttpResponseRows, SimpleJsonPath) {
  const Json doc = Json::parse(R"({"a": {"b": {"items[0]": 1, "c": [2]}}, "": 3})");
  // Empty segments are skipped, so "$." selects the whole document and not its member with the
  // empty name, and "a..b.c" equals "a.b.c". Brackets are ordinary characters of a name:
  // "items[0]" is found as a literal key. Arrays are not indexed, so "c.0" selects nothing.
  struct Case {
    std::string path;
    std::optional<Json> selected;
  } cases[] = {
      {"", doc}, {" $ ", doc}, {"$.", doc}, {"$.a.b.c", Json::parse("[2]")}, {"a..b.c", Json::parse("[2]")},
      {"$a.b.c", Json::parse("[2]")}, {"$.a.b.items[0]", Json(1)}, {"$.a.b.c.0", std::nullopt}, {"$.x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(select_json_path(doc, c.path), c.selected) << c.path;
}

}  // namespace
}  // namespace velmora::connectors::test
