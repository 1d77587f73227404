#pragma once
// Builds gzip streams and zip archives in memory for the tests of fetched-file handling.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <zip.h>
#include <zlib.h>

#include "support/temp_dir.h"

namespace velmora::nodes::testing {

inline std::string gzip_bytes(const std::string& text) {
  z_stream s{};
  deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, text.size()) + 32, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  s.avail_in = static_cast<uInt>(text.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// Members in order; a name ending in "/" is a folder entry.
inline std::string zip_bytes(const std::vector<std::pair<std::string, std::string>>& members) {
  test::TempDir dir;
  const std::string path = (dir.path() / "a.zip").string();
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (const auto& [name, content] : members) {
    if (name.ends_with('/')) {
      zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  }
  zip_close(archive);
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string("PK\x05\x06", 4) + std::string(18, '\0');  // libzip writes no file for no member
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace velmora::nodes::testing
