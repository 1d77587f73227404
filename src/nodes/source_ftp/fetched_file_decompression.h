#pragma once
// Undoes the compression of a downloaded remote file into the fetch's own temporary folder:
// one file for plain and gzip data, one file per archived file for a zip archive. The
// decompressed bytes go to disk through a fixed buffer as they come, so what a small file
// expands to never has to fit in memory; the files are then read from disk like local ones.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmora::nodes::source_ftp {

struct FetchedFile {
  std::string name;  // the produced name, for the file fields of its rows
  std::string path;  // where its bytes are, inside the folder given
};

// The most bytes the files decompressed from one fetched file may hold together.
inline constexpr std::uint64_t kMaxDecompressedBytes = std::uint64_t{1} << 30;

// compression is the node's setting: "zip", "gzip", anything else leaves the data as it is.
// name is the remote file's name (not its path). folder is an existing folder private to this
// fetch (mode 0700); produced file i is written to "{folder}/{i}/{name}", created exclusively
// and with mode 0600, its name reduced to a single component so that names from the server or
// the archive never reach outside the folder. A zip member keeps only the part of its name
// after the last "/" (folder entries are skipped), so two members of one name in different
// folders give two files of that name; a gzip name loses a final ".gz" or ".gzip".
// Decompressing stops with an error as soon as the produced files would hold more than
// `max_output` bytes, so no more than that is ever written. The first failure ends the call
// with no list; what was written stays in the folder for its owner to remove.
Result<std::vector<FetchedFile>> decompress_fetched_file(std::string_view compression, std::string_view name,
                                                         std::string_view data, const std::filesystem::path& folder,
                                                         std::uint64_t max_output = kMaxDecompressedBytes);

}  // namespace velmora::nodes::source_ftp
