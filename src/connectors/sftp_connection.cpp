#include "connectors/sftp_connection.h"

#include <fmt/format.h>

namespace velmora::connectors {

SftpConnection::~SftpConnection() {
  if (sftp_) libssh2_sftp_shutdown(sftp_);
}

std::string SftpConnection::error_text() const {
  char* message = nullptr;
  int length = 0;
  int code = libssh2_session_last_error(ssh_.get(), &message, &length, 0);
  std::string_view text = message ? std::string_view(message, static_cast<std::size_t>(length)) : std::string_view();
  if (code == LIBSSH2_ERROR_SFTP_PROTOCOL && sftp_)
    return fmt::format("[SFTP({})] {}", libssh2_sftp_last_error(sftp_), text);
  return fmt::format("[Session({})] {}", code, text);
}

Result<SftpConnection> open_sftp_connection(FtpResource resource) {
  auto ssh = open_ssh_session(std::move(resource));
  if (!ssh) return make_error(ssh.error());
  LIBSSH2_SFTP* sftp = libssh2_sftp_init(ssh->get());
  if (!sftp) return make_error(fmt::format("SFTP init: {}", ssh_error_text(ssh->get())));
  return SftpConnection(std::move(*ssh), sftp);
}

}  // namespace velmora::connectors
