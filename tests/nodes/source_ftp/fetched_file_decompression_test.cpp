#include "nodes/source_ftp/fetched_file_decompression.h"

#include <gtest/gtest.h>

#include "formats/zip_fixture.h"
#include "nodes/source_ftp/fetched_file_archives.h"

namespace velmora::nodes::source_ftp {
namespace {

using testing::gzip_bytes;
using testing::zip_bytes;

std::vector<std::pair<std::string, std::string>> as_pairs(const std::vector<FetchedFile>& files) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : files) out.emplace_back(f.name, f.content);
  return out;
}

TEST(FetchedFileDecompression, PlainDataPassesUntouched) {
  for (const char* compression : {"none", "NONE", ""}) {
    auto files = decompress_fetched_file(compression, "a.csv.gz", std::string("\x1f\x8b raw", 6));
    ASSERT_TRUE(files.ok());
    EXPECT_EQ(as_pairs(*files), (std::vector<std::pair<std::string, std::string>>{{"a.csv.gz", std::string("\x1f\x8b raw", 6)}}));
  }
}

TEST(FetchedFileDecompression, GzipNames) {
  struct Case {
    const char* name;
    const char* produced;
  } cases[] = {{"orders.csv.gz", "orders.csv"}, {"orders.csv.gzip", "orders.csv"}, {"orders.GZ", "orders.GZ"},
               {".gz", ""},                      {"gz", "gz"},                       {"data", "data"}};
  for (const Case& c : cases) {
    auto files = decompress_fetched_file("gzip", c.name, gzip_bytes("id\n1\n"));
    ASSERT_TRUE(files.ok()) << c.name << files.error();
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ((*files)[0].name, c.produced);
    EXPECT_EQ((*files)[0].content, "id\n1\n");
  }
}

TEST(FetchedFileDecompression, GzipStreamsWholeAndBroken) {
  std::string big;
  for (int i = 0; i < 200000; ++i) big += std::to_string(i) + ",row\n";
  auto large = decompress_fetched_file("gzip", "big.gz", gzip_bytes(big));
  ASSERT_TRUE(large.ok()) << large.error();
  EXPECT_EQ((*large)[0].content, big);

  auto members = decompress_fetched_file("gzip", "m.gz", gzip_bytes("first\n") + gzip_bytes("second\n"));
  ASSERT_TRUE(members.ok()) << members.error();
  EXPECT_EQ((*members)[0].content, "first\nsecond\n");

  const std::string whole = gzip_bytes(big);
  for (const std::string& bad : {std::string("plain text"), std::string(), whole.substr(0, whole.size() / 2),
                                 whole + "junk"}) {
    auto files = decompress_fetched_file("gzip", "x.gz", bad);
    ASSERT_FALSE(files.ok());
    EXPECT_TRUE(files.error().starts_with("not a valid gzip file: ")) << files.error();
  }
  std::string corrupt = gzip_bytes("hello hello hello");
  corrupt[corrupt.size() - 6] ^= 0x55;  // inside the CRC
  auto crc = decompress_fetched_file("gzip", "x.gz", corrupt);
  ASSERT_FALSE(crc.ok());
  EXPECT_TRUE(crc.error().starts_with("not a valid gzip file: ")) << crc.error();
}

TEST(FetchedFileDecompression, ZipMembersInArchiveOrder) {
  auto files = decompress_fetched_file(
      "zip", "in.zip",
      zip_bytes({{"in/", ""}, {"in/a.csv", "a\n1\n"}, {"b.csv", "b\n2\n"}, {"other/a.csv", "a\n3\n"},
                 {"win\\c.csv", "c\n"}, {"../../up.csv", "u\n"}}));
  ASSERT_TRUE(files.ok()) << files.error();
  EXPECT_EQ(as_pairs(*files), (std::vector<std::pair<std::string, std::string>>{{"a.csv", "a\n1\n"},
                                                                                 {"b.csv", "b\n2\n"},
                                                                                 {"a.csv", "a\n3\n"},
                                                                                 {"win\\c.csv", "c\n"},
                                                                                 {"up.csv", "u\n"}}));

  auto empty = decompress_fetched_file("zip", "e.zip", zip_bytes({}));
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->empty());

  auto bad = decompress_fetched_file("zip", "x.zip", "not a zip at all");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().starts_with("not a valid zip file: ")) << bad.error();
}

TEST(FetchedFileDecompression, DamagedZipMemberFailsTheWholeCall) {
  // Letters without a pattern, so that the member's compressed data is long.
  std::string payload(5000, 'x');
  std::uint32_t state = 12345;
  for (char& c : payload) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>('a' + (state >> 24) % 26);
  }
  std::string archive = zip_bytes({{"good.csv", "g\n"}, {"bad.csv", payload}});
  // Flip a byte in the middle of the second member's compressed data: its CRC no longer holds.
  const auto second = archive.find("bad.csv");
  ASSERT_NE(second, std::string::npos);
  archive[second + 7 + 200] ^= 0x5a;
  auto files = decompress_fetched_file("zip", "x.zip", archive);
  ASSERT_FALSE(files.ok());
  EXPECT_TRUE(files.error().starts_with("zip entry 'bad.csv': ") || files.error().starts_with("zip entry 1: "))
      << files.error();
}

// A small archive that decompresses to a great deal ends at the limit with an error, never
// by filling memory.
TEST(FetchedFileDecompression, DecompressedSizeIsBounded) {
  const std::string zeros(3u << 20, '0');
  constexpr std::uint64_t kLimit = 1u << 20;
  auto exact = decompress_fetched_file("gzip", "a.gz", gzip_bytes(zeros.substr(0, kLimit)), kLimit);
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_EQ((*exact)[0].content.size(), kLimit);
  auto gzip = decompress_fetched_file("gzip", "a.gz", gzip_bytes(zeros.substr(0, kLimit + 1)), kLimit);
  ASSERT_FALSE(gzip.ok());
  EXPECT_EQ(gzip.error(), "gzip file: more than 1048576 bytes once decompressed");

  // Over the limit in one member, in all members together, and hidden behind a small
  // declared size.
  const std::string half(600u << 10, '0');
  using ::velmora::testing::RawMember;
  for (const std::vector<RawMember>& members :
       {std::vector<RawMember>{{"big.csv", zeros, std::nullopt, true}},
        std::vector<RawMember>{{"a.csv", half, std::nullopt, true}, {"in/big.csv", half, std::nullopt, true}},
        std::vector<RawMember>{{"big.csv", zeros, 100, true}}}) {
    auto files = decompress_fetched_file("zip", "x.zip", ::velmora::testing::raw_zip(members), kLimit);
    ASSERT_FALSE(files.ok());
    EXPECT_EQ(files.error(), "zip entry 'big.csv': the archive holds more than 1048576 bytes once decompressed");
  }

  // A declared size is never trusted: 2^62 bytes stated by a member of a few bytes.
  auto declared = decompress_fetched_file(
      "zip", "x.zip", ::velmora::testing::raw_zip({RawMember{"huge.csv", "a\n", std::uint64_t{1} << 62}}));
  ASSERT_FALSE(declared.ok());
  EXPECT_EQ(declared.error(), "zip entry 'huge.csv': the archive holds more than 1073741824 bytes once decompressed");
}

}  // namespace
}  // namespace velmora::nodes::source_ftp
