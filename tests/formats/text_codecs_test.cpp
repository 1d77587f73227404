/*
 * Pins how bytes are decoded to text, how text is encoded back to bytes, and how delimited fields
 * are quoted. Decoding cases go through decoded(), which folds text and failure into one string;
 * encoding cases check the bytes and the replacement count apart. The quoting case has no
 * literals: append_csv_field must agree with plan::quote_csv_field, so the two have to change
 * together.
 */
#include <gtest/gtest.h>

#include "formats/record_text.h"
#include "formats/text_decoding.h"
#include "formats/text_encoding.h"
#include "plan/row_text.h"

namespace velmora::formats {
namespace {

std::string decoded(std::string_view bytes, std::string_view encoding) {
  auto text = decode_text_bytes(bytes, encoding);
  return text.ok() ? *text : "ERROR: " + text.error();
}

// Names are trimmed, lower-cased and given hyphens for underscores, so UTF_8 matches utf-8. A
// missing hyphen is not put in: utf16 is refused.
TEST(TextDecoding, EncodingNames) {
  EXPECT_EQ(normalize_encoding_name("  Windows_1252 "), "windows-1252");
  EXPECT_EQ(decoded("abc", "UTF_8"), "abc");
  EXPECT_EQ(decoded("abc", ""), "abc");
  EXPECT_EQ(decoded("abc", "utf16"),
            "ERROR: unsupported encoding 'utf16' (use utf-8, utf-16, iso-8859-1, windows-1252 or ascii)");
}

// The reported position counts from after the byte order mark: the stray FF is at offset 6 of the
// input but 3 of the text. For a sequence cut short it is where that sequence starts, here 2.
TEST(TextDecoding, Utf8ChecksAfterTheByteOrderMark) {
  EXPECT_EQ(decoded("\xEF\xBB\xBF" "abc", "utf-8"), "abc");
  EXPECT_EQ(decoded("\xEF\xBB\xBF" "abc\xFF", "utf-8"),
            "ERROR: the file is not valid UTF-8 (byte 3): choose the right encoding in the panel");
  EXPECT_EQ(decoded("\xC3\xA9\xE2\x82", "utf-8"),
            "ERROR: the file is not valid UTF-8 (byte 2): choose the right encoding in the panel");
}

// A byte order mark wins over the name, so FF FE read as utf-16be is still little-endian; without
// a mark, plain utf-16 means little-endian. The pair D83D DE00 gives 0x10000 + (0x3D << 10) +
// 0x200 = 0x1F600.
TEST(TextDecoding, Utf16ByteOrders) {
  struct Case {
    std::string bytes;
    const char* encoding;
    const char* text;
  };
  for (const Case& c : {
           Case{std::string("\xFE\xFF\x00\x41\x00\xE9", 6), "utf-16", "A\u00e9"},
           Case{std::string("\x41\x00\xE9\x00", 4), "utf-16", "A\u00e9"},
           Case{std::string("\x00\x41", 2), "utf-16be", "A"},
           Case{std::string("\xFF\xFE\x41\x00", 4), "utf-16be", "A"},
           Case{std::string("\x41\x00\x42", 3), "utf-16le", "A"},                            // odd byte dropped
           Case{std::string("\x3D\xD8\x00\xDE", 4), "utf-16", "\U0001F600"},                 // surrogate pair
           Case{std::string("\x3D\xD8\x41\x00", 4), "utf-16", "\uFFFD" "A"},                 // lone high
           Case{std::string("\x00\xDE", 2), "utf-16", "\uFFFD"},                             // lone low
       })
    EXPECT_EQ(decoded(c.bytes, c.encoding), c.text) << c.encoding;
}

TEST(TextDecoding, SingleByteTables) {
  EXPECT_EQ(decoded("\x80\x81\x99\xE9", "windows-1252"), "\u20ac\uFFFD\u2122\u00e9");
  EXPECT_EQ(decoded("\x80\xE9", "latin1"), "\u0080\u00e9");
  EXPECT_EQ(decoded("a\xE9", "ascii"), "a\uFFFD");
}

// The count goes by character, not by byte: U+1F600 becomes one '?'. A malformed input byte is not
// counted: FF turns into U+FFFD, which UTF-16 can hold.
TEST(TextEncoding, ReplacesWhatTheTargetCannotHold) {
  struct Case {
    const char* text;
    const char* encoding;
    std::string bytes;
    std::uint64_t replaced;
  };
  for (const Case& c : {
           Case{"caf\u00e9", "ascii", "caf?", 1},
           Case{"caf\u00e9", "latin1", "caf\xE9", 0},
           Case{"\u20ac\u2122\u00e9", "WINDOWS_1252", "\x80\x99\xE9", 0},
           Case{"\U0001F600", "windows-1252", "?", 1},
           Case{"\u0081", "cp1252", "?", 1},
           Case{"\u0100", "iso-8859-1", "?", 1},
           Case{"A\U0001F600", "utf-16", std::string("\x41\x00\x3D\xD8\x00\xDE", 6), 0},
           Case{"h\u00e9", "", "h\u00e9", 0},
           Case{"ab\u00e9cd\u20acef\u00e9", "latin-1", "ab\xE9" "cd?ef\xE9", 1},
           Case{"z\xFF\u00e9", "utf-16le", std::string("\x7A\x00\xFD\xFF\xE9\x00", 6), 0},
       }) {
    auto out = encode_text(c.text, c.encoding);
    ASSERT_TRUE(out.ok()) << c.encoding;
    EXPECT_EQ(out->bytes, c.bytes) << c.encoding;
    EXPECT_EQ(out->replaced, c.replaced) << c.encoding;
  }
  // The name is checked even when there is no text. Decoding accepts utf-16be, encoding does not.
  auto refused = encode_text("", "utf-16be");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "unsupported encoding 'utf-16be' (use utf-8, utf-16, iso-8859-1, windows-1252 or ascii)");
}

// The delimited-field writer looks at eight bytes at a time: every text up to three words long
// over an alphabet of the bytes that need quotes and their near neighbours gives the same field
// as the general quoting function.
TEST(RecordText, CsvFieldsAreQuotedExactlyWhenTheyMustBe) {
  const std::string alphabet = std::string("a,\";\n\r+-\xAC\x0B", 10);
  struct Separators {
    char32_t delimiter;
    char32_t quote;
  };
  for (const Separators& sep : {Separators{',', '"'}, Separators{';', '\''}, Separators{'\t', '"'}}) {
    for (std::size_t length = 0; length <= 24; ++length) {
      for (std::size_t at = 0; at < std::max<std::size_t>(length, 1); ++at) {
        for (char special : alphabet) {
          std::string text(length, 'x');
          if (length) text[at] = special;
          // From ten bytes on, a second alphabet byte lands in the back half: length 10 with at =
          // 1 puts alphabet[11 % 10], a comma, at index 9.
          if (length > 9) text[length - 1 - at / 2] = alphabet[(at + length) % alphabet.size()];
          std::string field = "<";
          append_csv_field(field, text, sep.delimiter, sep.quote);
          ASSERT_EQ(field, "<" + plan::quote_csv_field(text, sep.delimiter, sep.quote))
              << "length " << length << " at " << at << " delimiter " << static_cast<int>(sep.delimiter);
        }
      }
    }
  }
}

}  // namespace
}  // namespace velmora::formats
