/*
 * Takes a blocking flock on a folder's descriptor and lets it go by closing that descriptor when
 * the owning object ends.
 */
#include "base/directory_lock.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace velmora::files {

DirectoryLock DirectoryLock::acquire(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder.empty() ? std::filesystem::path(".") : folder;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return DirectoryLock();
  // A signal can interrupt the wait, which then starts again.
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  return DirectoryLock(fd);
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace velmora::files
