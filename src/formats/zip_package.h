#pragma once
// Members of a zip package (xlsx, ods) read by name, each held whole up to a limit.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

typedef struct zip zip_t;
typedef struct zip_file zip_file_t;

namespace velmora::formats {

// The most bytes one member of a workbook package may decompress to.
inline constexpr std::uint64_t kMaxPackageMemberBytes = std::uint64_t{1} << 30;

class ZipPackage {
 public:
  // Fails with libzip's text when the file is no zip archive.
  static Result<ZipPackage> open(const std::string& path, std::uint64_t max_member_bytes = kMaxPackageMemberBytes);

  bool has(std::string_view member) const;
  // The member's bytes; nullopt when there is no such member. A member that decompresses to
  // more than the package's limit fails ("{member}: more than {} bytes once decompressed").
  Result<std::optional<std::string>> read(std::string_view member) const;

 private:
  struct Closer {
    void operator()(zip_t* archive) const;
  };
  std::unique_ptr<zip_t, Closer> archive_;
  std::uint64_t max_member_bytes_ = kMaxPackageMemberBytes;
};

// The content of member `index`, opened as `file`, read to its end; nullopt as soon as it
// would pass `max_bytes` (or declares that it will). The size a member declares only sizes
// a first, small reservation. Fails with libzip's message.
Result<std::optional<std::string>> read_zip_member(zip_t* archive, std::uint64_t index, zip_file_t* file,
                                                   std::uint64_t max_bytes);

// The same, handing the content to `sink` a fixed-size piece at a time instead of holding it:
// the number of bytes handed over, or nullopt as soon as they would pass `max_bytes` (or the
// member declares that they will; nothing is handed over then). A failure of `sink` ends the
// read with its error.
using ZipMemberSink = std::function<Result<void>(std::string_view)>;
Result<std::optional<std::uint64_t>> stream_zip_member(zip_t* archive, std::uint64_t index, zip_file_t* file,
                                                       std::uint64_t max_bytes, const ZipMemberSink& sink);

// "more than {max_bytes} bytes once decompressed"
std::string decompressed_size_fault(std::uint64_t max_bytes);

}  // namespace velmora::formats
