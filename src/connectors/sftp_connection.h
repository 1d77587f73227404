#pragma once
// An SSH session with its SFTP channel, as every SFTP operation uses it inside its one task
// on the blocking pool. Dropping it shuts the channel, then the session.
#include <optional>
#include <string>

#include <libssh2_sftp.h>

#include "base/result.h"
#include "connectors/ftp_resource.h"
#include "connectors/ssh_session.h"

namespace velmora::connectors {

class SftpConnection {
 public:
  SftpConnection(SftpConnection&& other) noexcept : ssh_(std::move(other.ssh_)), sftp_(other.sftp_) {
    other.sftp_ = nullptr;
  }
  SftpConnection& operator=(SftpConnection&&) = delete;
  SftpConnection(const SftpConnection&) = delete;
  ~SftpConnection();

  LIBSSH2_SFTP* sftp() const { return sftp_; }
  LIBSSH2_SESSION* session() const { return ssh_.get(); }
  // The library's text of the last failure: "[SFTP({status})] {message}" for a status the
  // server sent, else "[Session({code})] {message}".
  std::string error_text() const;
  // Whether the last failure is the server refusing the path itself (no such file or folder,
  // permission denied), as opposed to a broken session or transfer.
  bool last_error_is_path_refusal() const;

 private:
  friend Result<SftpConnection> open_sftp_connection(FtpResource resource);
  SftpConnection(SshSession ssh, LIBSSH2_SFTP* sftp) : ssh_(std::move(ssh)), sftp_(sftp) {}
  SshSession ssh_;
  LIBSSH2_SFTP* sftp_ = nullptr;
};

// open_ssh_session (its text unchanged on failure), then the SFTP subsystem ("SFTP init: {}").
Result<SftpConnection> open_sftp_connection(FtpResource resource);

// Owns an open SFTP file or directory handle.
class SftpHandle {
 public:
  explicit SftpHandle(LIBSSH2_SFTP_HANDLE* handle) : handle_(handle) {}
  ~SftpHandle() { close(); }
  SftpHandle(const SftpHandle&) = delete;
  SftpHandle& operator=(const SftpHandle&) = delete;
  LIBSSH2_SFTP_HANDLE* get() const { return handle_; }
  void close() {
    if (handle_) libssh2_sftp_close_handle(handle_);
    handle_ = nullptr;
  }

 private:
  LIBSSH2_SFTP_HANDLE* handle_;
};

}  // namespace velmora::connectors

namespace velmora::connectors {

// Creates a remote directory and its missing ancestors (mode 0755): a directory that a stat
// finds is left alone; parents come first, their failures ignored. Error: "SFTP mkdir: {}".
Result<void> make_sftp_dirs(const SftpConnection& connection, const std::string& directory);

// The parent of a path split at "/" and "\": none for a bare name, "/" for "/name".
std::optional<std::string> sftp_parent(const std::string& path);

inline constexpr long kSftpRenameOverwrite = LIBSSH2_SFTP_RENAME_OVERWRITE;
inline constexpr long kSftpRenameReplace =
    LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC | LIBSSH2_SFTP_RENAME_NATIVE;

// Renames with first_flags. When that fails while the source is still there and the target is
// an existing file (a server of SFTP version 3 will not rename onto one), the target is moved
// aside, the rename tried once more with overwrite, atomic and native, and the old file removed
// once it went through or put back when it did not. Never loses a file: on failure both are
// where they were and the error is the library's text of the first attempt (with the name the
// old file is kept under, in the unlikely case it cannot be put back).
Result<void> sftp_rename_replacing(const SftpConnection& connection, const std::string& from, const std::string& to,
                                   long first_flags);

}  // namespace velmora::connectors
