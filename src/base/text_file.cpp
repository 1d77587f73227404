/*
 * Loads whole files into memory, either from any path or only from regular files, with both ways
 * ending in read_text_fd for the size limit and the UTF-8 check. A TextFile starts out as Failed,
 * so an early return only has to fill in the error. The function that opens a descriptor closes
 * it, except that open_regular_file passes an open one to its caller.
 */
#include "base/text_file.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/read_limits.h"
#include "base/text.h"

namespace velmora::files {

std::string system_error_text(int error_number) {
  return std::system_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

// stat follows links, so a link to a missing target counts as absent. False does not prove that
// the path exists: a permission error gives it too.
bool path_is_absent(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

TextFile read_text_file(const std::filesystem::path& path) {
  TextFile result;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, before a later call can overwrite errno.
    int err = errno;
    result.status = (err == ENOENT || err == ENOTDIR) ? TextFile::Status::Absent : TextFile::Status::Failed;
    result.error = system_error_text(err);
    return result;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.error = system_error_text(errno);
    return result;
  }
  // A folder gets this far, as it can be opened for reading; the read then fails.
  result = read_text_fd(fd);
  ::close(fd);
  return result;
}

RegularFile open_regular_file(const std::filesystem::path& path) {
  RegularFile out;
  // Non-blocking, so that opening a FIFO does not wait for its writer.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    out.error = errno;
    return out;
  }
  // The status is taken from the descriptor, not the path, so it describes the very file that was
  // opened even if the path is replaced meanwhile.
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    out.error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    out.not_regular = true;
    out.folder = S_ISDIR(st.st_mode);
  } else {
    out.fd = fd;
    return out;
  }
  ::close(fd);
  return out;
}

TextFile read_regular_text_file(const std::filesystem::path& path) {
  TextFile result;
  RegularFile file = open_regular_file(path);
  // Must be tested before fd: here fd is -1 but error is 0, which would yield a meaningless system
  // text.
  if (file.not_regular) {
    result.error = "not a regular file";
  } else if (file.fd < 0) {
    result.status =
        (file.error == ENOENT || file.error == ENOTDIR) ? TextFile::Status::Absent : TextFile::Status::Failed;
    result.error = system_error_text(file.error);
  } else {
    result = read_text_fd(file.fd);
    ::close(file.fd);
  }
  return result;
}

TextFile read_text_fd(int fd) {
  TextFile result;
  const std::uint64_t limit = read_limits().max_file_bytes;
  std::string data;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      // Checked before appending, so data never grows past the limit; a file of exactly that size
      // is accepted.
      if (data.size() + static_cast<std::size_t>(n) > limit) {
        result.error = file_too_large_text(limit);
        return result;
      }
      data.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    result.error = system_error_text(errno);
    return result;
  }
  // Checked on the whole text, because a sequence may straddle two reads.
  if (!text::is_valid_utf8(data)) {
    result.error = "stream did not contain valid UTF-8";
    return result;
  }
  result.status = TextFile::Status::Read;
  result.text = std::move(data);
  return result;
}

}  // namespace velmora::files
