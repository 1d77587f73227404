/*
 * Renames or deletes one remote file over FTP or SFTP. The two awaitable functions settle the
 * protocol, then pass run_remote_task a body that owns its arguments and calls the matching
 * blocking task. Each task opens its own session, does its one operation and puts both the
 * operation and the paths in front of the server's error. A rename first tries to create the
 * target's folders.
 */
#include "connectors/remote_move.h"

#include <fmt/format.h>

#include "connectors/ftp_session.h"
#include "connectors/remote_protocol.h"
#include "connectors/sftp_connection.h"

namespace velmora::connectors {

// "/in/done/a.csv" gives "/in/done". "a.csv" and "/a.csv" give none, as there is no folder to
// create for them.
std::optional<std::string> move_target_parent(const std::string& target) {
  std::size_t slash = target.rfind('/');
  if (slash == std::string::npos || slash == 0) return std::nullopt;
  return target.substr(0, slash);
}

Result<void> run_ftp_rename_task(FtpResource resource, std::string source, std::string target) {
  auto session = open_ftp_session(resource);
  if (!session) return make_error(session.error());
  // RNTO takes a relative target from the login folder, so its folders are made from there too.
  session->make_parent_directories(target);
  if (auto renamed = session->rename(source, target); !renamed)
    return make_error(fmt::format("FTP rename '{}' → '{}': {}", source, target, renamed.error()));
  close_ftp_session(std::move(*session));
  return {};
}

Result<void> run_sftp_rename_task(FtpResource resource, std::string source, std::string target,
                                  std::optional<std::string> parent) {
  auto connection = open_sftp_connection(std::move(resource));
  if (!connection) return make_error(connection.error());
  // The result is ignored on purpose: if the folder is really missing, the rename below fails and
  // its error is the one reported.
  if (parent) (void)make_sftp_dirs(*connection, *parent);
  if (auto renamed = sftp_rename_replacing(*connection, source, target, kSftpRenameOverwrite); !renamed)
    return make_error(fmt::format("SFTP rename '{}' → '{}': {}", source, target, renamed.error()));
  return {};
}

Result<void> run_ftp_delete_task(FtpResource resource, std::string path) {
  auto session = open_ftp_session(resource);
  if (!session) return make_error(session.error());
  if (auto removed = session->remove_file(path); !removed)
    return make_error(fmt::format("FTP delete '{}': {}", path, removed.error()));
  close_ftp_session(std::move(*session));
  return {};
}

Result<void> run_sftp_delete_task(FtpResource resource, std::string path) {
  auto connection = open_sftp_connection(std::move(resource));
  if (!connection) return make_error(connection.error());
  // Unlink removes files, not directories. The error text is read at once, before another call on
  // the connection can replace it.
  if (libssh2_sftp_unlink_ex(connection->sftp(), path.data(), static_cast<unsigned>(path.size())) != 0)
    return make_error(fmt::format("SFTP delete '{}': {}", path, connection->error_text()));
  return {};
}

asio::awaitable<Result<void>> move_remote_file(FtpResource resource, std::string source, std::string target) {
  auto protocol = remote_protocol(resource);
  if (!protocol) co_return make_error(protocol.error());
  // Taken from the protocol before the resource moves into the body, which can then choose its
  // task without looking at the resource again.
  bool ftp = *protocol == RemoteProtocol::Ftp;
  // The captures are const inside the body, so the tasks receive copies and target is still intact
  // when its parent is computed, whichever argument is evaluated first.
  auto body = [ftp, resource = std::move(resource), source = std::move(source), target = std::move(target)] {
    return ftp ? run_ftp_rename_task(resource, source, target)
               : run_sftp_rename_task(resource, source, target, move_target_parent(target));
  };
  co_return co_await run_remote_task<void>(std::move(body));
}

asio::awaitable<Result<void>> delete_remote_file(FtpResource resource, std::string path) {
  auto protocol = remote_protocol(resource);
  if (!protocol) co_return make_error(protocol.error());
  bool ftp = *protocol == RemoteProtocol::Ftp;
  auto body = [ftp, resource = std::move(resource), path = std::move(path)] {
    return ftp ? run_ftp_delete_task(resource, path) : run_sftp_delete_task(resource, path);
  };
  co_return co_await run_remote_task<void>(std::move(body));
}

}  // namespace velmora::connectors
