/*
 * Sends text straight to file descriptors with write(2), with no stdio buffer between, so nothing
 * waits for a flush.
 */
#include "base/diagnostics.h"

#include <cerrno>
#include <string>

#include <unistd.h>

namespace velmora::diag {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {

void write_line(int fd, std::string_view line) {
  // Text and line feed are joined first so that one call can carry both.
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  write_all(fd, buf);
}

}  // namespace

void stderr_line(std::string_view line) { write_line(STDERR_FILENO, line); }
void stdout_line(std::string_view line) { write_line(STDOUT_FILENO, line); }
void stdout_text(std::string_view text) { write_all(STDOUT_FILENO, text); }

}  // namespace velmora::diag
