#pragma once
// Undoes the compression of a downloaded remote file in memory: one file for plain and gzip
// data, one file per archived file for a zip archive. Nothing is written to disk here.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmora::nodes::source_ftp {

struct FetchedFile {
  std::string name;
  std::string content;  // bytes
};

// The most bytes the files decompressed from one fetched file may hold together.
inline constexpr std::uint64_t kMaxDecompressedBytes = std::uint64_t{1} << 30;

// compression is the node's setting: "zip", "gzip", anything else leaves the data as it is.
// name is the remote file's name (not its path); data is consumed. A zip member keeps only
// the part of its name after the last "/" (folder entries are skipped), so two members of
// one name in different folders give two files of that name; a gzip name loses a final
// ".gz" or ".gzip". Decompressing stops with an error once the produced files would hold
// more than `max_output` bytes. The first failure ends the call with no partial list.
Result<std::vector<FetchedFile>> decompress_fetched_file(std::string_view compression, std::string_view name,
                                                         std::string data,
                                                         std::uint64_t max_output = kMaxDecompressedBytes);

}  // namespace velmora::nodes::source_ftp
