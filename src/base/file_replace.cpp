#include "base/file_replace.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "base/diagnostics.h"

namespace velmora::files {
int sync_folder_of(const std::filesystem::path& file) {
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

int rename_durably(const std::filesystem::path& from, const std::filesystem::path& target) {
  if (::rename(from.c_str(), target.c_str()) != 0) return errno;
  // A failure to sync the folder is not reported: the rename has happened, and only its
  // durability across a crash is at stake.
  (void)sync_folder_of(target);
  return 0;
}

std::optional<ReplaceFailure> replace_file(const std::filesystem::path& target, std::string_view content,
                                           const TemporaryName& temporary) {
  std::string tmp = temporary.prefix + "XXXXXX" + temporary.suffix;
  // mkostemps creates the file with O_EXCL and mode 0600.
  const int fd = ::mkostemps(tmp.data(), static_cast<int>(temporary.suffix.size()), O_CLOEXEC);
  if (fd < 0) return ReplaceFailure{ReplaceFailure::Step::write, tmp, errno};
  int err = 0;
  if (!diag::write_all(fd, content) || ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return ReplaceFailure{ReplaceFailure::Step::write, tmp, err};
  }
  if ((err = rename_durably(tmp, target)) != 0) {
    ::unlink(tmp.c_str());
    return ReplaceFailure{ReplaceFailure::Step::rename, target.string(), err};
  }
  return std::nullopt;
}

}  // namespace velmora::files
