#pragma once
// Members of a zip package (xlsx, ods) read by name.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

typedef struct zip zip_t;

namespace velmora::formats {

class ZipPackage {
 public:
  // Fails with libzip's text when the file is no zip archive.
  static Result<ZipPackage> open(const std::string& path);

  bool has(std::string_view member) const;
  // The member's bytes; nullopt when there is no such member.
  Result<std::optional<std::string>> read(std::string_view member) const;

 private:
  struct Closer {
    void operator()(zip_t* archive) const;
  };
  std::unique_ptr<zip_t, Closer> archive_;
};

}  // namespace velmora::formats
