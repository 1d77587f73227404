#pragma once
// An exclusive advisory lock (flock) on a folder, held from before a file in it is read until
// after it is replaced, so that two processes or threads changing the file at once cannot lose
// each other's change. It locks the folder's own descriptor: no lock file is left behind.
#include <filesystem>
#include <utility>

namespace velmora::files {

class DirectoryLock {
 public:
  // Blocking: waits for the lock. A folder that cannot be opened gives a lock that holds
  // nothing; reading the file then reports the folder's problem in its own words.
  static DirectoryLock acquire(const std::filesystem::path& folder);
  // Holds nothing.
  DirectoryLock() = default;
  DirectoryLock(DirectoryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DirectoryLock& operator=(DirectoryLock&&) = delete;
  DirectoryLock(const DirectoryLock&) = delete;
  ~DirectoryLock();

  bool held() const { return fd_ >= 0; }

 private:
  explicit DirectoryLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace velmora::files
