/*
 * Checks the pure conversion rules of the ODBC layer, with no driver or server involved. Fetched
 * text goes through convert_odbc_text_value with a column description and comes out as a typed
 * value, which show_value turns into "Kind:text" for comparison. The other tests cover the helpers
 * around that step: decimal comma and hex parsing, buffer room per column, hints added to driver
 * errors, and the C and SQL types chosen for bound parameters. The tests share no state, and
 * tables of cases drive three of them.
 */
#include <gtest/gtest.h>

#include <sql.h>
#include <sqlext.h>

#include <string>

#include "db/odbc_pool.h"
#include "db/odbc_query.h"
#include "db/odbc_value.h"
#include "support/show_value.h"

namespace velmora::db {
namespace {

using velmora::testing::show_value;

// The defaults of 0 stand for a size or scale that the driver did not declare, which the room
// table below treats as a case of its own.
OdbcColumnDesc column(std::int16_t type, std::uint64_t size = 0, std::int16_t scale = 0) {
  return OdbcColumnDesc{"c", type, size, scale};
}

TEST(OdbcValue, ConvertsTheFetchedTextByColumnType) {
  struct Case {
    OdbcColumnDesc col;
    std::string text;
    std::string expected;
  };
  // A text that doesn't fit its column type comes back as a String with its original characters,
  // spaces included, so no data is lost. For numerics, both the declared precision and the text
  // count: "123" is an Int at precision 10 but a Decimal at 20, and "12,0" is a Decimal even with
  // scale 0. Hex accepts a lowercase 0x or \x prefix, while "0X4142" and the odd-length "414" stay
  // text.
  const Case cases[] = {
      {column(SQL_NUMERIC, 10, 0), "123", "Int:123"},
      {column(SQL_NUMERIC, 20, 0), "123", "Decimal:123"},
      {column(SQL_DECIMAL, 10, 2), "1,50", "Decimal:1.50"},
      {column(SQL_NUMERIC, 10, 0), "12,0", "Decimal:12.0"},
      {column(SQL_NUMERIC, 10, 2), " -7.25 ", "Decimal:-7.25"},
      {column(SQL_NUMERIC, 10, 0), "", "String:"},
      {column(SQL_NUMERIC, 10, 0), "  ", "String:  "},
      {column(SQL_NUMERIC, 30, 0), "1e5", "String:1e5"},
      {column(SQL_INTEGER), " 42\u00a0", "Int:42"},
      {column(SQL_BIGINT), "9223372036854775808", "String:9223372036854775808"},
      {column(SQL_SMALLINT), "12.0", "String:12.0"},
      {column(SQL_CHAR, 5), "ab   ", "String:ab   "},
      {column(SQL_WVARCHAR, 5), "", "String:"},
      {column(SQL_DOUBLE), "3,25", "Float:3.25"},
      {column(SQL_FLOAT), "1e3", "Float:1000"},
      {column(SQL_REAL), "abc", "String:abc"},
      {column(SQL_TYPE_DATE), "2024-01-15", "Date:2024-01-15"},
      {column(SQL_TYPE_DATE), "2024-01-15 00:00:00", "Date:2024-01-15"},
      {column(SQL_TYPE_DATE), "15/01/2024", "String:15/01/2024"},
      {column(SQL_TYPE_DATE), "2024-02-30", "String:2024-02-30"},
      {column(SQL_TYPE_TIMESTAMP), "2024-01-15 10:30:00.000000", "DateTime:2024-01-15 10:30:00"},
      {column(SQL_TYPE_TIMESTAMP), "2024-01-15T10:30:00.5", "DateTime:2024-01-15 10:30:00.500"},
      {column(SQL_TYPE_TIMESTAMP), "2024-01-15 10:30:00.1234567", "DateTime:2024-01-15 10:30:00.123456700"},
      {column(SQL_TYPE_TIMESTAMP), "2024-01-15", "DateTime:2024-01-15 00:00:00"},
      {column(SQL_TYPE_TIMESTAMP), "2024-01-15 10:30:00+01:00", "String:2024-01-15 10:30:00+01:00"},
      {column(SQL_TYPE_TIME), "10:30:00", "String:10:30:00"},
      {column(SQL_BIT), "Y", "Bool:true"},
      {column(SQL_BIT), "n", "Bool:false"},
      {column(SQL_BIT), "True", "Bool:true"},
      {column(SQL_BIT), "yes", "String:yes"},
      {column(SQL_BIT), "tRUE", "String:tRUE"},
      {column(SQL_VARBINARY, 10), "48656C6C6F", "String:Hello"},
      {column(SQL_BINARY, 2), "00FF", "String:\\x00ff"},
      {column(SQL_LONGVARBINARY), "0x414243", "String:ABC"},
      {column(SQL_VARBINARY, 10), "\\x414243", "String:ABC"},
      {column(SQL_VARBINARY, 10), "0X4142", "String:0X4142"},
      {column(SQL_VARBINARY, 10), "414", "String:414"},
      {column(SQL_VARBINARY, 10), "", "String:"},
      {column(SQL_GUID), "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11", "String:A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(show_value(convert_odbc_text_value(c.col, c.text)), c.expected)
        << "type " << c.col.sql_type << " text '" << c.text << "'";
}

// A comma becomes a point when it is the sole separator in something that otherwise reads as a
// number. "1.234,5" and "1,234,567" are ambiguous with thousands grouping, so they stay untouched.
// The storage string is reused between calls, so each result is compared before the next call.
TEST(OdbcValue, DecimalCommaAndHexRules) {
  std::string storage;
  EXPECT_EQ(normalize_decimal_comma("1,5", storage), "1.5");
  EXPECT_EQ(normalize_decimal_comma("-2,5E3", storage), "-2.5E3");
  EXPECT_EQ(normalize_decimal_comma("1.234,5", storage), "1.234,5");
  EXPECT_EQ(normalize_decimal_comma("1,234,567", storage), "1,234,567");
  EXPECT_EQ(normalize_decimal_comma("a,5", storage), "a,5");
  // The explicit length 2 is needed because the expected bytes start with a zero, where a plain C
  // string would end. A bare "0x" is a successful parse of no bytes, distinct from the failure for
  // "0g".
  EXPECT_EQ(parse_hex_bytes(" 0x00ff "), std::string("\0\xff", 2));
  EXPECT_EQ(parse_hex_bytes("0x"), std::string());
  EXPECT_FALSE(parse_hex_bytes("0g"));
}

TEST(OdbcValue, ColumnRoomAndLongColumns) {
  struct Case {
    OdbcColumnDesc col;
    std::size_t chars;
    bool long_column;
  };
  // Binary columns need two hex characters per byte, so 16 bytes take 32 and 4097 bytes take 8194.
  // A character column of 8192 still counts as short, while 65536 does not. The LONG types ignore
  // their declared size of 100 and get the same room as an undeclared one. DECIMAL(10,2) gets 13,
  // three more than its digits.
  const Case cases[] = {
      {column(SQL_VARCHAR, 255), 255, false},
      {column(SQL_WVARCHAR, 0), 65536, true},
      {column(SQL_VARCHAR, 70000), 65536, true},
      {column(SQL_VARCHAR, 8192), 8192, false},
      // Declared, but so large that a thousand values would take hundreds of megabytes.
      {column(SQL_CHAR, 65536), 65536, true},
      {column(SQL_VARBINARY, 4097), 8194, true},
      {column(SQL_VARBINARY, 16), 32, false},
      {column(SQL_VARBINARY, 0), 131072, true},
      {column(SQL_LONGVARCHAR, 100), 65536, true},
      {column(SQL_LONGVARBINARY, 100), 131072, true},
      {column(SQL_DECIMAL, 10, 2), 13, false},
      // Undeclared precision: room for ordinary numbers, not a read that fails on 1234.5.
      {column(SQL_NUMERIC, 0), 131, false},
      {column(SQL_INTEGER), 24, false},
      {column(SQL_DOUBLE), 40, false},
      {column(SQL_TYPE_TIMESTAMP), 40, false},
      {column(SQL_TYPE_TIME), 32, false},
      {column(SQL_TYPE_DATE), 16, false},
      {column(SQL_BIT), 8, false},
      {column(SQL_GUID), 65536, true},
  };
  for (const Case& c : cases) {
    OdbcColumnRoom room = odbc_column_room(c.col);
    EXPECT_EQ(room.chars, c.chars) << c.col.sql_type;
    EXPECT_EQ(room.long_column, c.long_column) << c.col.sql_type;
  }
}

TEST(OdbcValue, ErrorHints) {
  const std::string library =
      " \u2014 the ODBC driver library cannot be loaded: check that the vendor driver is installed and, if you give its "
      "NAME, that odbcinst.ini points to the full path of the library (or give the path directly)";
  const std::string dsn =
      " \u2014 driver or DSN not found: check the name in odbcinst.ini / odbc.ini (odbcinst -q -d lists the drivers)";
  // The hint is appended after the driver's own text, which stays complete.
  EXPECT_EQ(format_odbc_error("ctx", "State: IM002, x"), "ctx: State: IM002, x" + dsn);
  EXPECT_EQ(format_odbc_error("ctx", "Data source name not found"), "ctx: Data source name not found" + dsn);
  // This message also contains IM002, yet it must get the library hint, so the "Can't open lib"
  // case has to win over the state code.
  EXPECT_EQ(format_odbc_error("ctx", "Can't open lib 'x' : file not found IM002"),
            "ctx: Can't open lib 'x' : file not found IM002" + library);
  // A state unrelated to loading or naming the driver, here 42601, gets the context prefix and no
  // hint.
  EXPECT_EQ(format_odbc_error("ctx", "State: 42601"), "ctx: State: 42601");
}

TEST(OdbcValue, ParametersByValueKind) {
  struct Case {
    plan::Value value;
    short c_type;
    short sql_type;
    std::uint64_t size;
    bool indicator;
  };
  // Sizes of text parameters count UTF-16 units, not bytes or characters: the four-byte UTF-8
  // emoji is one character but a surrogate pair, hence 2. The step from 4000 to 4001 units
  // switches the SQL type to SQL_WLONGVARCHAR. A null still declares size 1, and a decimal travels
  // as text, so "1.50" has size 4 and keeps its trailing zero.
  const Case cases[] = {
      {plan::Value(), SQL_C_CHAR, SQL_VARCHAR, 1, true},
      {plan::Value::boolean(true), SQL_C_BIT, SQL_BIT, 0, false},
      {plan::Value::integer(5), SQL_C_SBIGINT, SQL_BIGINT, 0, false},
      {plan::Value::floating(1.5), SQL_C_DOUBLE, SQL_DOUBLE, 0, false},
      {plan::Value::decimal(*plan::Decimal::parse("1.50")), SQL_C_WCHAR, SQL_WVARCHAR, 4, true},
      {plan::Value::string(std::string(4000, 'a')), SQL_C_WCHAR, SQL_WVARCHAR, 4000, true},
      {plan::Value::string(std::string(4001, 'a')), SQL_C_WCHAR, SQL_WLONGVARCHAR, 4001, true},
      {plan::Value::string("\xF0\x9F\x98\x80"), SQL_C_WCHAR, SQL_WVARCHAR, 2, true},
      {plan::Value::string(""), SQL_C_WCHAR, SQL_WVARCHAR, 0, true},
  };
  for (const Case& c : cases) {
    OdbcParameter p = odbc_parameter(c.value);
    // The value is cut to 20 characters in the message, otherwise a failure on the 4000-character
    // cases would flood the output.
    EXPECT_EQ(p.c_type, c.c_type) << show_value(c.value).substr(0, 20);
    EXPECT_EQ(p.sql_type, c.sql_type) << show_value(c.value).substr(0, 20);
    EXPECT_EQ(p.column_size, c.size) << show_value(c.value).substr(0, 20);
    EXPECT_EQ(p.has_indicator, c.indicator) << show_value(c.value).substr(0, 20);
  }
  EXPECT_EQ(odbc_parameter(plan::Value()).indicator, SQL_NULL_DATA);
  // The indicator counts bytes while column_size counts units: "ab" is two units of two bytes, so
  // 4.
  EXPECT_EQ(odbc_parameter(plan::Value::string("ab")).indicator, 4);
}

}  // namespace
}  // namespace velmora::db
