#include "base/text_file.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.h"

namespace velmora::files {

std::string system_error_text(int error_number) {
  return std::system_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

bool path_is_absent(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

TextFile read_text_file(const std::filesystem::path& path) {
  TextFile result;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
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
  result = read_text_fd(fd);
  ::close(fd);
  return result;
}

TextFile read_regular_text_file(const std::filesystem::path& path) {
  TextFile result;
  // Non-blocking, so that opening a FIFO does not wait for its writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    result.status = (err == ENOENT || err == ENOTDIR) ? TextFile::Status::Absent : TextFile::Status::Failed;
    result.error = system_error_text(err);
    return result;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    result.error = system_error_text(errno);
  } else if (!S_ISREG(st.st_mode)) {
    result.error = "not a regular file";
  } else {
    result = read_text_fd(fd);
  }
  ::close(fd);
  return result;
}

TextFile read_text_fd(int fd) {
  TextFile result;
  std::string data;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      data.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    result.error = system_error_text(errno);
    return result;
  }
  if (!text::is_valid_utf8(data)) {
    result.error = "stream did not contain valid UTF-8";
    return result;
  }
  result.status = TextFile::Status::Read;
  result.text = std::move(data);
  return result;
}

}  // namespace velmora::files
