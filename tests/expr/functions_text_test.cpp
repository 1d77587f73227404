/*
 * Checks pattern matching, splitting, case changes, masking, regular expressions, encodings and
 * digests through tables run by expect_cases. Positions and single-character wildcards count
 * characters, not bytes, which the accented inputs bring out. Numbers are taken as their text.
 * Patterns that do not compile and decoded bytes that are not valid UTF-8 give null.
 */
#include "expr/functions_test_support.h"

namespace velmora::expr::testing {
namespace {

// A pattern must cover the whole text, and % also runs across line breaks. A backslash makes %, _
// or another backslash literal; before other characters, or at the end of the pattern, it stands
// for itself. Characters special to regular expressions have no meaning here.
TEST(TextFunctions, LikePatterns) {
  expect_cases({
      {"like", {S("abc"), S("a%")}, B(true)},
      {"like", {S("abc"), S("A%")}, B(false)},
      {"like", {S("a%c"), S("a\\%c")}, B(true)},
      {"like", {S("abc"), S("a\\%c")}, B(false)},
      {"like", {S("a_c"), S("a\\_c")}, B(true)},
      {"like", {S("abc"), S("a\\_c")}, B(false)},
      {"like", {S("a\\c"), S("a\\\\c")}, B(true)},
      {"like", {S("a\\xc"), S("a\\x_")}, B(true)},
      {"like", {S("ab\\"), S("ab\\")}, B(true)},
      {"like", {S("line1\nline2"), S("line1%")}, B(true)},
      {"like", {S("(1+1)"), S("(1+1)")}, B(true)},
      {"like", {S("11"), S("(1+1)")}, B(false)},
      {"like", {S("a.b*c[d]^$|{2}"), S("a.b*c[d]^$|{2}")}, B(true)},
      {"like", {S("aXb"), S("a.b")}, B(false)},
      {"like", {S("été"), S("_t_")}, B(true)},
      {"like", {S("xabcx"), S("abc")}, B(false)},
      {"like", {S(""), S("%")}, B(true)},
      {"like", {I(123), S("1_3")}, B(true)},
      {"like", {N(), S("%")}, N()},
      {"like", {S("abc"), N()}, N()},
      {"like", {S("abc")}, N()},
  });
}

// An index into the parts starts at 0, or counts back from the end when negative: of four parts,
// -4 is the first and -5 gives null. An empty separator splits into characters.
TEST(TextFunctions, SplitAndIndexOf) {
  // Separators are matched from the left, so "b:::c" leaves ":c". index_of treats a negative start
  // as 0 and reports -1, not null, when nothing is found. An empty search text is found at the
  // start position itself, even past the end.
  expect_cases({
      {"split", {S("a,b,,c"), S(",")}, J(R"(["a","b","","c"])")},
      {"split", {S("a,b,,c"), S(","), I(2)}, S("")},
      {"split", {S("a,b,,c"), S(","), I(-1)}, S("c")},
      {"split", {S("a,b,,c"), S(","), I(-4)}, S("a")},
      {"split", {S("a,b,,c"), S(","), I(-5)}, N()},
      {"split", {S("a,b,,c"), S(","), I(4)}, N()},
      {"split", {S("a,b,,c"), S(","), S("x")}, N()},
      {"split", {S("a,b,,c"), S(","), I(INT64_MIN)}, N()},
      {"split", {S("a,,b,"), S(",")}, J(R"(["a","","b",""])")},
      {"split", {S("héé"), S("")}, J(R"(["h","é","é"])")},
      {"split", {S(""), S("")}, J("[]")},
      {"split", {S(""), S(",")}, J(R"([""])")},
      {"split", {S("a::b:::c"), S("::")}, J(R"(["a","b",":c"])")},
      {"index_of", {S("héllo"), S("l")}, I(2)},
      {"index_of", {S("héllo"), S("l"), I(3)}, I(3)},
      {"index_of", {S("héllo"), S("l"), I(4)}, I(-1)},
      {"index_of", {S("héllo"), S("l"), I(-5)}, I(2)},
      {"index_of", {S("abc"), S("z")}, I(-1)},
      {"index_of", {S("abc"), S(""), I(10)}, I(10)},
      {"index_of", {S("abc"), S(""), I(INT64_MAX)}, I(INT64_MAX)},
      {"index_of", {S("abc"), S("c"), S("1")}, I(2)},
  });
}

// Case changes can alter the length, as ß becomes SS. title_case also trims the ends and turns
// each run of white space, including the no-break space, into one blank.
TEST(TextFunctions, CaseAccentsAndSlugs) {
  expect_cases({
      {"capitalize", {S("ßa")}, S("SSa")},
      {"capitalize", {S("hELLO wORLD")}, S("Hello world")},
      {"capitalize", {S("")}, S("")},
      {"capitalize", {N()}, S("")},
      {"capitalize", {S("éCOLE")}, S("École")},
      // The final sigma is lower-cased as such.
      {"capitalize", {S("ΟΔΟΣ")}, S("Οδος")},
      {"title_case", {S("  hello   wORLD ")}, S("Hello World")},
      {"title_case", {S("ünïcode\u00a0words\tand\nlines")}, S("Ünïcode Words And Lines")},
      {"title_case", {S(" ")}, S("")},
      {"remove_accents", {S("Crème Brûlée, Ærø")}, S("Creme Brulee, Ærø")},
      {"remove_accents", {S("ÀÁÂÃÄÅÇÈÉÊËÌÍÎÏÑÒÓÔÕÖÙÚÛÜ")}, S("AAAAAACEEEEIIIINOOOOOUUUU")},
      {"remove_accents", {S("àáâãäåçèéêëìíîïñòóôõöùúûü")}, S("aaaaaaceeeeiiiinooooouuuu")},
      {"remove_accents", {S("ÆÐ×ØÝÞßæð÷øýþÿĀe\u0301")}, S("ÆÐ×ØÝÞßæð÷øýþÿĀe\u0301")},
      {"to_slug", {S("  Héllo, Wörld! 2024 ")}, S("hello-world-2024")},
      {"to_slug", {S("Straße")}, S("straße")},
      {"to_slug", {S("---")}, S("")},
      {"to_slug", {S("a_b  c\u00a9d\u00aae½")}, S("a-b-c-dªe½")},
      {"to_slug", {S("日本語 テキスト")}, S("日本語-テキスト")},
      {"to_slug", {I(42)}, S("42")},
  });
}

// The address is split at its first @. The first character stays and the number of stars is the
// byte length of the rest plus any extra bytes of that character: "éab" has 4 bytes and gets 3
// stars.
TEST(TextFunctions, Masks) {
  // mask_card keeps ASCII digits only and shows the last four, so 16 digits give 12 stars. Exactly
  // four digits appear in full, and fewer give null.
  expect_cases({
      {"mask_email", {S("jonathan@example.com")}, S("j*******@example.com")},
      {"mask_email", {S("j@example.com")}, S("j@example.com")},
      {"mask_email", {S("@example.com")}, N()},
      {"mask_email", {S("plain")}, N()},
      {"mask_email", {S("éab@x")}, S("é***@x")},
      {"mask_email", {S("ab@")}, S("a*@")},
      {"mask_email", {S("a@b@c")}, S("a@b@c")},
      {"mask_email", {S("ab@b@c")}, S("a*@b@c")},
      {"mask_card", {S("4111 1111 1111 1234")}, S("************1234")},
      {"mask_card", {S("12-34")}, S("1234")},
      {"mask_card", {S("123")}, N()},
      {"mask_card", {S("١٢٣٤")}, N()},
      {"mask_card", {I(123456)}, S("**3456")},
  });
}

// regex_extract returns the first group, or the whole match if there is no group or it took no
// part. \d and \w cover digits and letters beyond ASCII. Lookahead is rejected like a malformed
// pattern, and ^ matches only at the start of the text.
TEST(TextFunctions, RegularExpressions) {
  // In a replacement, $1a names a group "1a", which does not exist and gives nothing; ${1}a is
  // needed for group 1 followed by a. $$ is one dollar sign, and an unclosed ${2 is copied as
  // written. With a*, "baaac" becomes "-b-c-" because no empty match is taken directly after
  // "aaa".
  expect_cases({
      {"regex_extract", {S("order 1234 shipped"), S("(\\d+)")}, S("1234")},
      {"regex_extract", {S("order 1234 shipped"), S("\\d+")}, S("1234")},
      {"regex_extract", {S("x"), S("x(y)?")}, S("x")},
      {"regex_extract", {S("key=value"), S("(?<k>\\w+)=(\\w+)")}, S("key")},
      {"regex_extract", {S("prix: ٣٤ €"), S("\\d+")}, S("٣٤")},
      {"regex_extract", {S("Grüße"), S("\\w+")}, S("Grüße")},
      {"regex_extract", {S("abc"), S("z")}, N()},
      {"regex_extract", {S("abc"), S("[")}, N()},
      {"regex_extract", {S("abc"), S("(?=a)")}, N()},
      {"replace_regex", {S("2024-03-05"), S("(\\d+)-(\\d+)-(\\d+)"), S("$3/$2/$1")}, S("05/03/2024")},
      {"replace_regex", {S("2024-03-05"), S("["), S("x")}, N()},
      {"replace_regex", {S("a-b"), S("(?P<left>\\w)-(?<right>\\w)"), S("${right}+$left")}, S("b+a")},
      {"replace_regex", {S("ab"), S("(a)(b)"), S("$1a|${1}a|$$1|$9|$|$x")}, S("|aa|$1||$|")},
      {"replace_regex", {S("ab"), S("(a)(b)"), S("${2")}, S("${2")},
      {"replace_regex", {S("x"), S("x(y)?"), S("[$1]")}, S("[]")},
      {"replace_regex", {S("baaac"), S("a*"), S("-")}, S("-b-c-")},
      {"replace_regex", {S("héé"), S(""), S("|")}, S("|h|é|é|")},
      {"replace_regex", {S("aaa"), S("a"), S("")}, S("")},
      {"replace_regex", {S("a.b.c"), S("\\."), S("$0$0")}, S("a..b..c")},
      {"replace_regex", {S("a\nb"), S("^b"), S("x")}, S("a\nb")},
      {"replace_regex", {S("tab\tand space"), S("\\s"), S("_")}, S("tab_and_space")},
  });
}

// url_decode leaves a plus sign and broken percent sequences untouched, but %FF gives null because
// that byte alone is not UTF-8.
TEST(TextFunctions, UrlBase64AndDigests) {
  // base64_decode is strict about padding, line breaks and the alphabet. It also refuses unused
  // bits that are not zero: in "aGl=" the l is 37, binary 100101, whose last two bits are left
  // over, whereas k is 36 and ends in 00. The digests are lower-case hex, and null hashes like
  // empty text.
  expect_cases({
      {"url_encode", {S("a b&c/é")}, S("a%20b%26c%2F%C3%A9")},
      {"url_encode", {S("AZaz09-._~+")}, S("AZaz09-._~%2B")},
      {"url_decode", {S("a%20b%26c%2F%C3%A9")}, S("a b&c/é")},
      {"url_decode", {S("%ZZ+")}, S("%ZZ+")},
      {"url_decode", {S("%e2%82%ac%4")}, S("€%4")},
      {"url_decode", {S("%")}, S("%")},
      {"url_decode", {S("%FF")}, N()},
      {"base64_encode", {S("hi")}, S("aGk=")},
      {"base64_encode", {S("")}, S("")},
      {"base64_encode", {S("été")}, S("w6l0w6k=")},
      {"base64_decode", {S("aGk=")}, S("hi")},
      {"base64_decode", {S("w6l0w6k=")}, S("été")},
      {"base64_decode", {S("aGk")}, N()},
      {"base64_decode", {S("/w==")}, N()},
      {"base64_decode", {S("aGk=\n")}, N()},
      {"base64_decode", {S("aGl=")}, N()},
      {"base64_decode", {S("aG-=")}, N()},
      {"hash_sha256", {S("")}, S("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")},
      {"hash_sha256", {N()}, S("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")},
      {"hash_sha256", {S("abc")}, S("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")},
      {"hash_sha1", {S("abc")}, S("a9993e364706816aba3e25717850c26c9cd0d89d")},
      {"hash_sha512", {S("abc")},
       S("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
         "454d4423643ce80e2a9ac94fa54ca49f")},
      {"hash_sha1", {I(1)}, S("356a192b7913b04c54574d18c28d46e6395428ab")},
  });
}

}  // namespace
}  // namespace velmora::expr::testing
