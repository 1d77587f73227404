/*
 * Opens an SFTP channel on top of an SSH session and builds the path operations that uploads and
 * moves share. The connection owns both layers, and the helpers borrow it for the length of a
 * call. Failures travel through the session's last-error state, so error_text must be read before
 * the next library call overwrites it.
 */
#include "connectors/sftp_connection.h"

#include <fmt/format.h>

#include "connectors/remote_protocol.h"

namespace velmora::connectors {

// The body runs before the members are destroyed, so the channel is shut while its session still
// exists. A moved-from object holds null and skips this, which keeps the shutdown to one per
// channel.
SftpConnection::~SftpConnection() {
  if (sftp_) libssh2_sftp_shutdown(sftp_);
}

std::string SftpConnection::error_text() const {
  char* message = nullptr;
  int length = 0;
  // The last argument 0 leaves the message buffer with the library, so the text is only borrowed
  // until it is formatted into the returned string.
  int code = libssh2_session_last_error(ssh_.get(), &message, &length, 0);
  std::string_view text = message ? std::string_view(message, static_cast<std::size_t>(length)) : std::string_view();
  // The SFTP status is meaningful just when the session's last error is an SFTP protocol error;
  // otherwise it could be left over from an earlier request.
  if (code == LIBSSH2_ERROR_SFTP_PROTOCOL && sftp_)
    return fmt::format("[SFTP({})] {}", libssh2_sftp_last_error(sftp_), text);
  return fmt::format("[Session({})] {}", code, text);
}

// Checks the session code first for the same reason as error_text: a stale SFTP status must not
// make a broken connection look like a refused path.
bool SftpConnection::last_error_is_path_refusal() const {
  if (!sftp_ || libssh2_session_last_errno(ssh_.get()) != LIBSSH2_ERROR_SFTP_PROTOCOL) return false;
  const unsigned long status = libssh2_sftp_last_error(sftp_);
  return status == LIBSSH2_FX_NO_SUCH_FILE || status == LIBSSH2_FX_NO_SUCH_PATH ||
         status == LIBSSH2_FX_PERMISSION_DENIED;
}

Result<SftpConnection> open_sftp_connection(FtpResource resource) {
  auto ssh = open_ssh_session(std::move(resource));
  if (!ssh) return make_error(ssh.error());
  LIBSSH2_SFTP* sftp = libssh2_sftp_init(ssh->get());
  if (!sftp) return make_error(fmt::format("SFTP init: {}", ssh_error_text(ssh->get())));
  return SftpConnection(std::move(*ssh), sftp);
}

}  // namespace velmora::connectors

namespace velmora::connectors {

// Gives "/a" for "/a/b", "/" for "/a", "a" for "a/b", and nothing for "/" or "a".
std::optional<std::string> sftp_parent(const std::string& path) {
  std::size_t sep = path.find_last_of("/\\");
  if (sep == std::string::npos) return std::nullopt;
  if (sep == 0) return path.size() > 1 ? std::optional<std::string>(path.substr(0, 1)) : std::nullopt;
  return path.substr(0, sep);
}

// Recurses upwards until a stat succeeds or no parent is left, then creates folders on the way
// back. With just "/a" present, "/a/b/c" makes "/a/b" and then "/a/b/c". Each parent is shorter
// than its path, so the recursion ends.
Result<void> make_sftp_dirs(const SftpConnection& connection, const std::string& directory) {
  LIBSSH2_SFTP_ATTRIBUTES attrs{};
  if (libssh2_sftp_stat_ex(connection.sftp(), directory.data(), static_cast<unsigned>(directory.size()),
                           LIBSSH2_SFTP_STAT, &attrs) == 0)
    return {};
  if (auto parent = sftp_parent(directory); parent && *parent != directory)
    (void)make_sftp_dirs(connection, *parent);
  if (libssh2_sftp_mkdir_ex(connection.sftp(), directory.data(), static_cast<unsigned>(directory.size()), 0755) != 0)
    return make_error(fmt::format("SFTP mkdir: {}", connection.error_text()));
  return {};
}

namespace {

// Does not follow links: a symbolic link is described as itself, so the caller below does not take
// a link to a folder for a folder.
std::optional<LIBSSH2_SFTP_ATTRIBUTES> sftp_lstat(const SftpConnection& connection, const std::string& path) {
  LIBSSH2_SFTP_ATTRIBUTES attrs{};
  if (libssh2_sftp_stat_ex(connection.sftp(), path.data(), static_cast<unsigned>(path.size()), LIBSSH2_SFTP_LSTAT,
                           &attrs) != 0)
    return std::nullopt;
  return attrs;
}

bool sftp_rename(const SftpConnection& connection, const std::string& from, const std::string& to, long flags) {
  return libssh2_sftp_rename_ex(connection.sftp(), from.data(), static_cast<unsigned>(from.size()), to.data(),
                                static_cast<unsigned>(to.size()), flags) == 0;
}

// Moves never onto a file that exists: the server refuses rather than overwrite.
constexpr long kSftpRenameKeep = LIBSSH2_SFTP_RENAME_ATOMIC | LIBSSH2_SFTP_RENAME_NATIVE;

}  // namespace

Result<void> sftp_rename_replacing(const SftpConnection& connection, const std::string& from, const std::string& to,
                                   long first_flags) {
  if (sftp_rename(connection, from, to, first_flags)) return {};
  // Saved now because the stats and renames below overwrite the session's last error.
  std::string first_error = connection.error_text();
  // Servers of SFTP version 3 (OpenSSH among them) will not rename onto an existing file. The
  // existing one makes way only when it is that, and only once the rename has gone through
  // without it: until then it waits under a fresh name and is put back if the rename still fails.
  auto target = sftp_lstat(connection, to);
  // The first error is returned untouched unless the source is there and the target is known not
  // to be a folder. A server that sends no permissions leaves the type unknown, which counts as a
  // refusal.
  if (!sftp_lstat(connection, from) || !target || !(target->flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) ||
      (target->permissions & LIBSSH2_SFTP_S_IFMT) == LIBSSH2_SFTP_S_IFDIR)
    return make_error(std::move(first_error));
  std::string aside = remote_temporary_name(to);
  if (!sftp_rename(connection, to, aside, kSftpRenameKeep)) return make_error(std::move(first_error));
  // For "new.tmp" onto "day.csv", the old "day.csv" is now under the aside name. Success deletes
  // that copy; failure moves it back below. A failed delete does not undo the finished rename.
  if (sftp_rename(connection, from, to, kSftpRenameReplace)) {
    (void)libssh2_sftp_unlink_ex(connection.sftp(), aside.data(), static_cast<unsigned>(aside.size()));
    return {};
  }
  if (!sftp_rename(connection, aside, to, kSftpRenameKeep))
    return make_error(fmt::format("{} (the earlier '{}' is kept as '{}')", first_error, to, aside));
  return make_error(std::move(first_error));
}

}  // namespace velmora::connectors
