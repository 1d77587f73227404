/*
 * Reads one remote file whole into a string. download_remote_file settles the protocol first, so
 * an unsupported one fails before a blocking task is started, then hands the matching body to
 * run_remote_task and awaits it. Each body opens a session of its own, reads to the end and
 * returns either all bytes or the first error.
 */
#include "connectors/remote_download.h"

#include <fmt/format.h>

#include "connectors/ftp_session.h"
#include "connectors/remote_protocol.h"
#include "connectors/sftp_connection.h"

namespace velmora::connectors {

Result<std::string> run_ftp_read_task(FtpResource resource, std::string path) {
  auto session = open_ftp_session(resource);
  if (!session) return make_error(session.error());
  auto data = session->open_data("RETR", path);
  if (!data) return make_error(fmt::format("FTP retr '{}': {}", path, data.error()));
  auto bytes = read_to_end(*data);
  if (!bytes) return make_error(fmt::format("FTP read: {}", bytes.error()));
  // The end of the data connection alone doesn't prove that the file is complete; the server's
  // closing reply does, so the bytes are returned only after it.
  if (auto done = session->finish_transfer(); !done) return make_error(fmt::format("FTP finalize: {}", done.error()));
  close_ftp_session(std::move(*session));
  return bytes;
}

Result<std::string> run_sftp_read_task(FtpResource resource, std::string path) {
  auto connection = open_sftp_connection(std::move(resource));
  if (!connection) return make_error(connection.error());
  SftpHandle file(libssh2_sftp_open_ex(connection->sftp(), path.data(), static_cast<unsigned>(path.size()),
                                       LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE));
  if (!file.get()) return make_error(fmt::format("SFTP open '{}': {}", path, connection->error_text()));
  std::string out;
  std::string buffer(256 * 1024, '\0');
  for (;;) {
    ssize_t got = libssh2_sftp_read(file.get(), buffer.data(), buffer.size());
    if (got < 0) return make_error(fmt::format("SFTP read: {}", connection->error_text()));
    // A short read isn't the end, only 0 is: 600 KiB takes at least three reads with data, then
    // one giving 0.
    if (got == 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return out;
}

asio::awaitable<Result<std::string>> download_remote_file(FtpResource resource, std::string path) {
  auto protocol = remote_protocol(resource);
  if (!protocol) co_return make_error(protocol.error());
  bool ftp = *protocol == RemoteProtocol::Ftp;
  auto body = [ftp, resource = std::move(resource), path = std::move(path)] {
    return ftp ? run_ftp_read_task(resource, path) : run_sftp_read_task(resource, path);
  };
  co_return co_await run_remote_task<std::string>(std::move(body));
}

}  // namespace velmora::connectors
