#include "nodes/source_ftp/fetched_file_decompression.h"

#include <filesystem>
#include <memory>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "formats/zip_fixture.h"
#include "nodes/source_ftp/fetched_file_archives.h"
#include "support/temp_dir.h"

namespace velmora::nodes::source_ftp {
namespace {

namespace fs = std::filesystem;
using testing::gzip_bytes;
using testing::zip_bytes;

// Each call decompresses into a fresh folder of its own, as each fetch does.
class FetchedFileDecompression : public ::testing::Test {
 protected:
  Result<std::vector<FetchedFile>> decompress(std::string_view compression, std::string_view name,
                                              const std::string& data,
                                              std::uint64_t max_output = kMaxDecompressedBytes) {
    folder_ = std::make_unique<test::TempDir>();
    return decompress_fetched_file(compression, name, data, folder_->path(), max_output);
  }
  // The bytes of a produced file, which lies inside the call's folder.
  std::string content(const FetchedFile& file) const {
    EXPECT_EQ(fs::path(file.path).parent_path().parent_path(), folder_->path()) << file.path;
    return folder_->read(fs::path(file.path).lexically_relative(folder_->path()).string());
  }
  std::vector<std::pair<std::string, std::string>> as_pairs(const std::vector<FetchedFile>& files) const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : files) out.emplace_back(f.name, content(f));
    return out;
  }
  // Every byte written into the folder, whether or not the call succeeded.
  std::uintmax_t bytes_in_folder() const {
    std::uintmax_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(folder_->path()))
      if (e.is_regular_file()) total += e.file_size();
    return total;
  }
  std::unique_ptr<test::TempDir> folder_;
};

TEST_F(FetchedFileDecompression, PlainDataPassesUntouched) {
  for (const char* compression : {"none", "NONE", ""}) {
    auto files = decompress(compression, "a.csv.gz", std::string("\x1f\x8b raw", 6));
    ASSERT_TRUE(files.ok());
    EXPECT_EQ(as_pairs(*files), (std::vector<std::pair<std::string, std::string>>{{"a.csv.gz", std::string("\x1f\x8b raw", 6)}}));
  }
}

TEST_F(FetchedFileDecompression, GzipNames) {
  struct Case {
    const char* name;
    const char* produced;
  } cases[] = {{"orders.csv.gz", "orders.csv"}, {"orders.csv.gzip", "orders.csv"}, {"orders.GZ", "orders.GZ"},
               {".gz", ""},                      {"gz", "gz"},                       {"data", "data"}};
  for (const Case& c : cases) {
    auto files = decompress("gzip", c.name, gzip_bytes("id\n1\n"));
    ASSERT_TRUE(files.ok()) << c.name << files.error();
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ((*files)[0].name, c.produced);
    EXPECT_EQ(content((*files)[0]), "id\n1\n");
  }
}

TEST_F(FetchedFileDecompression, GzipStreamsWholeAndBroken) {
  std::string big;
  for (int i = 0; i < 200000; ++i) big += std::to_string(i) + ",row\n";
  auto large = decompress("gzip", "big.gz", gzip_bytes(big));
  ASSERT_TRUE(large.ok()) << large.error();
  EXPECT_EQ(content((*large)[0]), big);

  auto members = decompress("gzip", "m.gz", gzip_bytes("first\n") + gzip_bytes("second\n"));
  ASSERT_TRUE(members.ok()) << members.error();
  EXPECT_EQ(content((*members)[0]), "first\nsecond\n");

  const std::string whole = gzip_bytes(big);
  for (const std::string& bad : {std::string("plain text"), std::string(), whole.substr(0, whole.size() / 2),
                                 whole + "junk"}) {
    auto files = decompress("gzip", "x.gz", bad);
    ASSERT_FALSE(files.ok());
    EXPECT_TRUE(files.error().starts_with("not a valid gzip file: ")) << files.error();
  }
  std::string corrupt = gzip_bytes("hello hello hello");
  corrupt[corrupt.size() - 6] ^= 0x55;  // inside the CRC
  auto crc = decompress("gzip", "x.gz", corrupt);
  ASSERT_FALSE(crc.ok());
  EXPECT_TRUE(crc.error().starts_with("not a valid gzip file: ")) << crc.error();
}

TEST_F(FetchedFileDecompression, ZipMembersInArchiveOrder) {
  auto files = decompress(
      "zip", "in.zip",
      zip_bytes({{"in/", ""}, {"in/a.csv", "a\n1\n"}, {"b.csv", "b\n2\n"}, {"other/a.csv", "a\n3\n"},
                 {"win\\c.csv", "c\n"}, {"../../up.csv", "u\n"}}));
  ASSERT_TRUE(files.ok()) << files.error();
  EXPECT_EQ(as_pairs(*files), (std::vector<std::pair<std::string, std::string>>{{"a.csv", "a\n1\n"},
                                                                                 {"b.csv", "b\n2\n"},
                                                                                 {"a.csv", "a\n3\n"},
                                                                                 {"win\\c.csv", "c\n"},
                                                                                 {"up.csv", "u\n"}}));

  auto empty = decompress("zip", "e.zip", zip_bytes({}));
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->empty());

  auto bad = decompress("zip", "x.zip", "not a zip at all");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().starts_with("not a valid zip file: ")) << bad.error();
}

TEST_F(FetchedFileDecompression, DamagedZipMemberFailsTheWholeCall) {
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
  auto files = decompress("zip", "x.zip", archive);
  ASSERT_FALSE(files.ok());
  EXPECT_TRUE(files.error().starts_with("zip entry 'bad.csv': ") || files.error().starts_with("zip entry 1: "))
      << files.error();
}

// A small archive that decompresses to a great deal ends at the limit with an error, never
// by filling memory.
TEST_F(FetchedFileDecompression, DecompressedSizeIsBounded) {
  const std::string zeros(3u << 20, '0');
  constexpr std::uint64_t kLimit = 1u << 20;
  auto exact = decompress("gzip", "a.gz", gzip_bytes(zeros.substr(0, kLimit)), kLimit);
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_EQ(content((*exact)[0]).size(), kLimit);
  auto gzip = decompress("gzip", "a.gz", gzip_bytes(zeros.substr(0, kLimit + 1)), kLimit);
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
    auto files = decompress("zip", "x.zip", ::velmora::testing::raw_zip(members), kLimit);
    ASSERT_FALSE(files.ok());
    EXPECT_EQ(files.error(), "zip entry 'big.csv': the archive holds more than 1048576 bytes once decompressed");
  }

  // A declared size is never trusted: 2^62 bytes stated by a member of a few bytes.
  auto declared = decompress(
      "zip", "x.zip", ::velmora::testing::raw_zip({RawMember{"huge.csv", "a\n", std::uint64_t{1} << 62}}));
  ASSERT_FALSE(declared.ok());
  EXPECT_EQ(declared.error(), "zip entry 'huge.csv': the archive holds more than 1073741824 bytes once decompressed");
}

// The decompressed bytes go to disk a buffer at a time, each produced file private to the
// fetch (its own folder 0700, the file 0600), and a stream that crosses the limit part-way
// stops there: no more than the limit ever reaches the disk.
TEST_F(FetchedFileDecompression, OutputIsStreamedIntoTheFolderUpToTheLimit) {
  const std::string member = gzip_bytes(std::string(1u << 20, 'x'));
  std::string stream;  // 24 MiB once decompressed, from a few kilobytes
  for (int i = 0; i < 24; ++i) stream += member;
  auto whole = decompress("gzip", "big.csv.gz", stream);
  ASSERT_TRUE(whole.ok()) << whole.error();
  ASSERT_EQ(whole->size(), 1u);
  const fs::path path = (*whole)[0].path;
  EXPECT_EQ(path, folder_->path() / "0" / "big.csv");
  EXPECT_EQ(fs::file_size(path), 24u << 20);
  struct stat file_stat {}, folder_stat{};
  ASSERT_EQ(::stat(path.c_str(), &file_stat), 0);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &folder_stat), 0);
  EXPECT_EQ(file_stat.st_mode & 0777, 0600u);
  EXPECT_EQ(folder_stat.st_mode & 0777, 0700u);

  constexpr std::uint64_t kLimit = (8u << 20) + 1;
  auto cut = decompress("gzip", "big.csv.gz", stream, kLimit);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error(), "gzip file: more than 8388609 bytes once decompressed");
  EXPECT_LE(bytes_in_folder(), kLimit);

  // Zip members likewise, counted together: the third crosses the limit as it is written.
  using ::velmora::testing::RawMember;
  const std::string four(4u << 20, 'y');
  auto zip = decompress("zip", "x.zip",
                        ::velmora::testing::raw_zip({RawMember{"a.csv", four, std::nullopt, true},
                                                     RawMember{"b.csv", four, std::nullopt, true},
                                                     RawMember{"c.csv", four, std::uint64_t{10}, true}}),
                        kLimit);
  ASSERT_FALSE(zip.ok());
  EXPECT_EQ(zip.error(), "zip entry 'c.csv': the archive holds more than 8388609 bytes once decompressed");
  EXPECT_LE(bytes_in_folder(), kLimit);
  EXPECT_EQ(fs::file_size(folder_->path() / "1" / "b.csv"), 4u << 20);
}

}  // namespace
}  // namespace velmora::nodes::source_ftp
