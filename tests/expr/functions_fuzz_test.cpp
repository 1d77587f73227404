// Hostile arguments against every extended function: nothing may crash, hang or allocate
// without bound. The run is bounded and seeded so that a failure reproduces.
#include <random>

#include "expr/functions_readers.h"
#include "expr/functions_test_support.h"

namespace velmora::expr::testing {
namespace {

// Shared by the table test and the random run, which picks names by index. Adding, removing or
// moving a name therefore changes which calls the fixed seed produces.
const std::vector<std::string>& all_names() {
  static const std::vector<std::string> names = {
      "year", "month", "day", "hour", "minute", "second", "quarter", "day_of_week", "is_weekend",
      "start_of_month", "end_of_month", "start_of_year", "add_days", "add_months", "add_years",
      "add_hours", "add_minutes", "add_seconds", "diff_days", "diff_hours", "diff_minutes",
      "diff_seconds", "is_before", "is_after", "to_unix_timestamp", "to_unix_timestamp_ms",
      "parse_date", "date_format", "to_utc", "to_timezone",
      "like", "split", "index_of", "capitalize", "title_case", "remove_accents", "to_slug",
      "mask_email", "mask_card", "regex_extract", "replace_regex", "url_encode", "url_decode",
      "base64_encode", "base64_decode", "hash_sha1", "hash_sha256", "hash_sha512",
      "ln", "log", "log10", "sign", "negate", "clamp", "format_number",
      "get", "get_path", "keys", "values", "merge", "list", "first", "last", "count", "sum", "all",
      "any", "join", "to_json", "decode_map"};
  return names;
}

// Calls with no arguments are enough, because a known name must yield a value, possibly null,
// whatever it is given. The count has to be changed together with the list.
TEST(ExtendedFunctionTable, KnowsExactlyItsSeventyNames) {
  EXPECT_EQ(all_names().size(), 70u);
  for (const std::string& name : all_names()) {
    std::vector<plan::Value> args;
    EXPECT_TRUE(call_extended_function(name, args).has_value()) << name;
  }
  for (std::string_view other : {"Year", "LIKE", "substr", "regex_match", "next", "filter", "map", "if"}) {
    std::vector<plan::Value> args;
    EXPECT_FALSE(call_extended_function(other, args).has_value()) << other;
  }
}

// A depth of 2 gives [[1]]. The depth must not be negative, since the cast would turn it into a
// huge length.
std::string deep_json_text(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') + "1" + std::string(static_cast<std::size_t>(depth), ']');
}

// Values are drawn by position, so a change in their order or number also changes what a given
// seed replays.
std::vector<Value> hostile_pool() {
  std::vector<Value> pool = {
      N(), B(true), B(false), I(0), I(-1), I(INT64_MAX), I(INT64_MIN), I(1'000'000'000'000),
      F(std::numeric_limits<double>::quiet_NaN()), F(std::numeric_limits<double>::infinity()),
      F(-std::numeric_limits<double>::infinity()), F(1e308), F(-1e-308), F(-0.0),
      D("79228162514264337593543950335"), D("-0.0000000000000000000000000001"),
      S(""), S("%"), S("\\"), S("$"), S("${"), S("$$$1${99999999999}"), S("%Y%%%.f%3f%Q"),
      S("YYYY-MM-DDTHH:mm:ss.SSS Aa"), S("(a*)*b"), S("(?<x>a|)+"), S("[[:alpha:]\\p{Greek}]+"),
      S("\\"), S("(?=x)"), S("."), S("a.b..c.+0.99999999999999999999"), S("Europe/Rome"),
      S("posix/UTC"), S("../../etc/passwd"), S("262142-12-31 23:59:59.999999999"),
      S("-262143-01-01"), S("2024-02-30"), S("24:00:00"), S("0000-01-01T00:00:00-23:59"),
      S("é\u0301ß\u03a3\u00a0\u2028日本"), S("\xff\xfe"), S("a@"), S("@"), S("%ZZ%F"), S("////"),
      S("a,b,,c"), Date("2024-02-29"), DT("2024-10-27 02:30:00"), J("null"), J("[]"), J("{}"),
      J(R"({"a":{"b":[1,2,{"c":null}]},"":1})"), J(R"(["A","x",null,1,"B"])"), J(deep_json_text(120)),
  };
  // A long run of "a" without a "b" is the classic input that makes a backtracking engine explode
  // on (a*)*b, which is in the pool as well.
  pool.push_back(S(std::string(20'000, 'a')));
  // As a like pattern this is 5,000 wildcards in a row before one literal character.
  pool.push_back(S(std::string(5'000, '%') + "b"));
  std::string mixed;
  // Mixes one-byte and two-byte characters: 6,000 characters take 6,429 bytes, so the two ways of
  // counting give different positions.
  for (int i = 0; i < 3'000; ++i) mixed += i % 7 == 0 ? "é " : "ab";
  pool.push_back(S(mixed));
  // As a replacement text this is 1,000 escaped dollar signs followed by a plain 1.
  pool.push_back(S(std::string(2'000, '$') + "1"));
  return pool;
}

TEST(ExtendedFunctionFuzz, HostileArgumentsNeverCrashOrHang) {
  std::vector<Value> pool = hostile_pool();
  // The generator's sequence is fixed by the standard, but the distributions' output is not, so a
  // failure replays exactly only with the same standard library.
  std::mt19937 rng(20261214);
  // Both ends of the range are inclusive, hence the minus one.
  std::uniform_int_distribution<std::size_t> pick_name(0, all_names().size() - 1);
  std::uniform_int_distribution<std::size_t> pick_value(0, pool.size() - 1);
  // Zero to four covers missing arguments as well as the longest form used in the tables,
  // format_number with both separators.
  std::uniform_int_distribution<int> pick_count(0, 4);
  for (int round = 0; round < 6'000; ++round) {
    const std::string& name = all_names()[pick_name(rng)];
    std::vector<Value> args;
    int count = pick_count(rng);
    for (int i = 0; i < count; ++i) args.push_back(pool[pick_value(rng)]);
    auto result = call_extended_function(name, args);
    // A fatal assertion stops at the first bad round, before the empty optional would be
    // dereferenced below.
    ASSERT_TRUE(result.has_value()) << name;
    // The limit is checked in bytes and for string results only; JSON results are not measured
    // here.
    if (result->kind() == plan::ValueKind::String) {
      ASSERT_LE(result->as_string().size(), expr::kMaxResultBytes) << name;
    }
  }
}

}  // namespace
}  // namespace velmora::expr::testing
