/*
 * Checks the conversions that carry plan values into SQL writes: values to JSON, rows to JSON
 * text, single JSON values to bind text, and the grammars that accept a string as a decimal or a
 * date-time. Decimals travel through JSON as a one-key marker object holding their text, which
 * write_json_text prints as a bare number and bind_text_of unwraps.
 */
#include "db/sql_write/write_values.h"

#include <cmath>

#include <gtest/gtest.h>

namespace velmora::db::sql_write {
namespace {

using json::Json;

TEST(WriteValues, ValuesBecomeWriteJsonWithMarkers) {
  EXPECT_EQ(json::to_compact(value_to_write_json(plan::Value::decimal(*plan::Decimal::parse("0.10")))),
            R"({"$tq_decimal":"0.10"})");
  // JSON has no NaN or infinity, so both turn into null.
  EXPECT_TRUE(value_to_write_json(plan::Value::floating(std::nan(""))).is_null());
  EXPECT_TRUE(value_to_write_json(plan::Value::floating(INFINITY)).is_null());
  EXPECT_EQ(value_to_write_json(plan::Value::date("2024-05-01")), Json("2024-05-01"));
  // The shape alone makes a marker.
  Json doc{{"$tq_decimal", "5"}};
  ASSERT_NE(marker_text(value_to_write_json(plan::Value::json(doc)), kDecimalMarker), nullptr);
  // A marker needs a string value and no second key; otherwise the object is plain data.
  EXPECT_EQ(marker_text(Json{{"$tq_decimal", 5}}, kDecimalMarker), nullptr);
  EXPECT_EQ(marker_text(Json{{"$tq_decimal", "5"}, {"x", 1}}, kDecimalMarker), nullptr);
}

TEST(WriteValues, WritesDecimalMarkersAsBareNumbers) {
  // The zero in 12.50 must survive, which a trip through a double would lose. The $tq_json marker
  // stays an object here.
  Json rows = Json::array({Json{{"id", 1}, {"amount", Json{{"$tq_decimal", "12.50"}}}, {"j", Json{{"$tq_json", "[1]"}}}}});
  EXPECT_EQ(write_json_text(rows), R"([{"id":1,"amount":12.50,"j":{"$tq_json":"[1]"}}])");
}

TEST(WriteValues, BindTextOf) {
  EXPECT_EQ(bind_text_of(Json(true)), "true");
  EXPECT_EQ(bind_text_of(Json(3)), "3");
  EXPECT_EQ(bind_text_of(Json()), std::nullopt);
  EXPECT_EQ(bind_text_of(Json("a")), "a");
  EXPECT_EQ(bind_text_of(Json{{"$tq_decimal", "1.50"}}), "1.50");
  EXPECT_EQ(bind_text_of(Json::array({1, "x"})), R"([1,"x"])");
}

TEST(WriteValues, DecimalGrammar) {
  // Leading zeros do not count towards the size limit: 29 significant digits pass, and the 30 in
  // the list below do not.
  for (const char* ok : {"12.50", "-1", "+0.5", "1.", ".5", "0000000000000000000000000000000001",
                         "12345678901234567890123456789"})
    EXPECT_TRUE(parses_as_decimal(ok)) << ok;
  for (const char* bad : {"", "-", "1e5", "1.2.3", "abc", " 1", "123456789012345678901234567890", "NaN"})
    EXPECT_FALSE(parses_as_decimal(bad)) << bad;
}

TEST(WriteValues, DateTimesMatchInFullAndInTheCalendar) {
  struct Case {
    const char* text;
    bool matches;
    bool has_time;
  };
  // A fraction takes one to nine digits, so a bare point and ten digits both fail. February 29
  // passes in 2024, a leap year, and fails in 2023.
  for (const Case& c : {Case{"2024-05-01 10:20:30", true, true}, Case{"2024-05-01T10:20:30.5", true, true},
                        Case{"2024-05-01", true, false}, Case{"2024-05-01 10:20:30.123456789", true, true},
                        Case{"2024-05-01T10:20:30Z", false, false}, Case{"01/05/2024", false, false},
                        Case{"2023-02-29", false, false}, Case{"2024-02-29", true, false},
                        Case{"2024-05-01 10:20:30.", false, false}, Case{"2024-05-01 10:20:30.1234567890", false, false},
                        Case{"2024-05-01 25:00:00", false, false}}) {
    auto m = match_date_time(c.text);
    EXPECT_EQ(m.has_value(), c.matches) << c.text;
    if (m) {
      EXPECT_EQ(m->has_time, c.has_time) << c.text;
    }
  }
  // The fraction is scaled to nanoseconds: .5 gives 500000000, not 5.
  EXPECT_EQ(match_date_time("2024-05-01T10:20:30.5")->nanos, 500000000);
}

}  // namespace
}  // namespace velmora::db::sql_write
