#include "formats/zip_package.h"

#include <zip.h>

namespace velmora::formats {

void ZipPackage::Closer::operator()(zip_t* archive) const { zip_discard(archive); }

Result<ZipPackage> ZipPackage::open(const std::string& path) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (archive == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return make_error(std::move(message));
  }
  ZipPackage package;
  package.archive_.reset(archive);
  return package;
}

bool ZipPackage::has(std::string_view member) const {
  return zip_name_locate(archive_.get(), std::string(member).c_str(), 0) >= 0;
}

Result<std::optional<std::string>> ZipPackage::read(std::string_view member) const {
  std::string name(member);
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat(archive_.get(), name.c_str(), 0, &stat) != 0) return std::optional<std::string>();
  zip_file_t* file = zip_fopen(archive_.get(), name.c_str(), 0);
  if (file == nullptr) return make_error(name + ": " + zip_strerror(archive_.get()));
  std::string out;
  if (stat.valid & ZIP_STAT_SIZE) out.reserve(static_cast<std::size_t>(stat.size));
  char chunk[65536];
  for (;;) {
    zip_int64_t n = zip_fread(file, chunk, sizeof chunk);
    if (n < 0) {
      std::string message = name + ": " + zip_file_strerror(file);
      zip_fclose(file);
      return make_error(std::move(message));
    }
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  zip_fclose(file);
  return std::optional<std::string>(std::move(out));
}

}  // namespace velmora::formats
