#pragma once
// Reading a whole local file (profile, trust store, configuration, artifact) as UTF-8 text.
// Only a path that does not exist counts as absent: any other failure (permissions, a
// directory, an I/O error, bytes that are not UTF-8) is a read failure, so that an
// unreadable policy or store is never mistaken for "none configured".
#include <filesystem>
#include <string>

namespace velmora::files {

struct TextFile {
  enum class Status { Read, Absent, Failed };
  Status status = Status::Failed;
  std::string text;   // the content when Read
  std::string error;  // the system's error text when Absent or Failed
};

// Whether the path's metadata cannot be read because it does not exist (ENOENT/ENOTDIR).
bool path_is_absent(const std::filesystem::path& path);

TextFile read_text_file(const std::filesystem::path& path);
// The same for a file that must be a regular one (a link to one counts): anything else (a
// FIFO, a device, a folder) fails with "not a regular file" before a byte is read, so that
// reading never waits for a writer nor runs without end.
TextFile read_regular_text_file(const std::filesystem::path& path);

// A path opened for reading only when it names a regular file (a link to one counts), and
// without waiting for a FIFO's writer.
struct RegularFile {
  int fd = -1;               // open, for the caller to close, when the path names a regular file
  int error = 0;             // otherwise the errno of a failed open or status, or
  bool not_regular = false;  // it names a FIFO, a device, a socket or a folder
  bool folder = false;
};
RegularFile open_regular_file(const std::filesystem::path& path);
// The rest of an open file as UTF-8 text (Read or Failed); the descriptor stays open. Past
// the process's file limit it fails with "the file is larger than {} bytes".
TextFile read_text_fd(int fd);

// strerror text of an errno value, thread-safe.
std::string system_error_text(int error_number);

}  // namespace velmora::files
