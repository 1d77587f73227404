/*
 * Writes a byte string to a remote file, looks up which SFTP paths exist, and turns serialised
 * text into the bytes to send. The awaitable functions settle what must be known beforehand, such
 * as protocol and temporary name, then move all arguments into a body that runs on the blocking
 * pool. Each body opens its own session, so calls share no connection. Failures before the data is
 * in place come back as errors, while a refused permission change becomes a warning in the
 * outcome.
 */
#include "connectors/remote_upload.h"

#include <fmt/format.h>

#include "connectors/ftp_session.h"
#include "connectors/remote_protocol.h"
#include "connectors/sftp_connection.h"
#include "formats/text_encoding.h"

namespace velmora::connectors {

namespace {

// Sends data piece by piece, because one libssh2 write may take fewer bytes than it was offered.
// The loop advances by the count accepted, and empty data succeeds without a write call. The error
// text is read straight after the failing call, before another library call can replace it.
Result<void> sftp_write_all(const SftpConnection& connection, LIBSSH2_SFTP_HANDLE* file, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // One call is offered at most 256 KiB: 600 KiB of data is offered as 256, 256 and 88 KiB if
    // each piece is taken whole.
    ssize_t n = libssh2_sftp_write(file, data.data() + done, std::min<std::size_t>(data.size() - done, 256 * 1024));
    if (n < 0) return make_error(connection.error_text());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Returns null on failure, with the reason left in the session for error_text. Mode 0644 matters
// just when the open creates the file; an existing file keeps its mode.
LIBSSH2_SFTP_HANDLE* sftp_open(const SftpConnection& connection, const std::string& path, unsigned long flags) {
  return libssh2_sftp_open_ex(connection.sftp(), path.data(), static_cast<unsigned>(path.size()), flags, 0644,
                              LIBSSH2_SFTP_OPENFILE);
}

}  // namespace

// Takes one of three roads: APPE onto the path, STOR under the temporary name followed by a
// rename, or STOR straight onto the path when temporary is empty. Append is tested first, so it
// wins even if a temporary name is passed in.
Result<UploadOutcome> run_ftp_upload_task(FtpResource resource, std::string path, std::string data,
                                          UploadOptions options, std::string temporary) {
  auto session = open_ftp_session(resource);
  if (!session) return make_error(session.error());
  if (options.create_dirs) session->make_parent_directories(path);
  if (options.append) {
    if (auto put = session->put("APPE", path, data); !put)
      return make_error(fmt::format("FTP append '{}': {}", path, put.error()));
  } else if (!temporary.empty()) {
    // A failed STOR may leave a partial file under the temporary name, so it is removed. The
    // outcome of that removal is dropped so that the error reports the put itself.
    if (auto put = session->put("STOR", temporary, data); !put) {
      (void)session->remove_file(temporary);
      return make_error(fmt::format("FTP put '{}': {}", temporary, put.error()));
    }
    if (auto renamed = session->rename(temporary, path); !renamed) {
      (void)session->remove_file(path);
      if (auto again = session->rename(temporary, path); !again)
        return make_error(fmt::format("FTP rename '{}' → '{}': {}", temporary, path, again.error()));
    }
  } else if (auto put = session->put("STOR", path, data); !put) {
    return make_error(fmt::format("FTP put '{}': {}", path, put.error()));
  }
  UploadOutcome outcome;
  outcome.bytes = data.size();
  // The data is already in place here, so a refused CHMOD must not turn the upload into a failure.
  // The mode is printed in octal: 420 is sent as "CHMOD 644".
  if (options.permissions) {
    if (auto chmod = session->site(fmt::format("CHMOD {:o} {}", *options.permissions, path)); !chmod)
      outcome.warnings.push_back(
          fmt::format("permissions {:o} not applied (SITE CHMOD): {}", *options.permissions, chmod.error()));
  }
  close_ftp_session(std::move(*session));
  return outcome;
}

// Follows the same three roads as the FTP body over one SFTP connection. Folder creation is a best
// effort: if a needed folder is still absent, the open below fails and reports it.
Result<UploadOutcome> run_sftp_upload_task(FtpResource resource, std::string path, std::string data,
                                           UploadOptions options, std::string temporary) {
  auto connection = open_sftp_connection(std::move(resource));
  if (!connection) return make_error(connection.error());
  if (options.create_dirs) {
    if (auto parent = sftp_parent(path)) (void)make_sftp_dirs(*connection, *parent);
  }
  if (options.append) {
    // The current size is needed as the write offset. A file that does not exist yet leaves it at
    // 0, and the open then creates it.
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    std::uint64_t size = 0;
    if (libssh2_sftp_stat_ex(connection->sftp(), path.data(), static_cast<unsigned>(path.size()), LIBSSH2_SFTP_STAT,
                             &attrs) == 0 &&
        (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE))
      size = attrs.filesize;
    SftpHandle file(sftp_open(*connection, path, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_APPEND | LIBSSH2_FXF_CREAT));
    if (!file.get()) return make_error(fmt::format("SFTP open '{}' for append: {}", path, connection->error_text()));
    // A fresh libssh2 handle starts at offset 0 and sends its offset with each write. Moving it to
    // the old size puts the data at the end even on a server that goes by the offset and not by
    // the append flag.
    libssh2_sftp_seek64(file.get(), size);
    if (auto written = sftp_write_all(*connection, file.get(), data); !written)
      return make_error(fmt::format("SFTP write: {}", written.error()));
  } else {
    const std::string& target = temporary.empty() ? path : temporary;
    unsigned long flags = LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC;
    // With EXCL the server refuses the open if the temporary name is already taken, so TRUNC
    // cannot empty a file that someone else put there.
    if (!temporary.empty()) flags |= LIBSSH2_FXF_EXCL;
    SftpHandle file(sftp_open(*connection, target, flags));
    if (!file.get()) return make_error(fmt::format("SFTP create '{}': {}", target, connection->error_text()));
    if (auto written = sftp_write_all(*connection, file.get(), data); !written) {
      // The handle is closed before the unlink because some servers will not delete an open file.
      // The write error was already copied into written, so these calls cannot change the text
      // returned.
      file.close();
      if (!temporary.empty())
        (void)libssh2_sftp_unlink_ex(connection->sftp(), temporary.data(), static_cast<unsigned>(temporary.size()));
      return make_error(fmt::format("SFTP write: {}", written.error()));
    }
    // Closed before the rename for the same reason: some servers refuse to rename a file that is
    // still open.
    file.close();
    // The temporary file outlives a failed rename: it may hold the only copy of the data.
    if (!temporary.empty()) {
      if (auto renamed = sftp_rename_replacing(*connection, temporary, path, kSftpRenameReplace); !renamed)
        return make_error(fmt::format("SFTP rename '{}' → '{}': {}", temporary, path, renamed.error()));
    }
  }
  UploadOutcome outcome;
  outcome.bytes = data.size();
  if (options.permissions) {
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    // The flags tell the server which fields count. Naming permissions alone leaves size, owner
    // and times untouched, although attrs holds zeros for them.
    attrs.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
    attrs.permissions = *options.permissions;
    if (libssh2_sftp_stat_ex(connection->sftp(), path.data(), static_cast<unsigned>(path.size()), LIBSSH2_SFTP_SETSTAT,
                             &attrs) != 0)
      outcome.warnings.push_back(
          fmt::format("permissions {:o} not applied: {}", *options.permissions, connection->error_text()));
  }
  return outcome;
}

asio::awaitable<Result<UploadOutcome>> upload_remote_file(FtpResource resource, std::string path, std::string data,
                                                          UploadOptions options) {
  auto protocol = remote_protocol(resource);
  if (!protocol) co_return make_error(protocol.error());
  bool ftp = *protocol == RemoteProtocol::Ftp;
  // An empty name tells the body to write in place. This must come before the lambda below, which
  // moves path away.
  std::string temporary = options.atomic && !options.append ? remote_temporary_name(path) : std::string();
  // The body owns its arguments because it runs on a pool thread. It is mutable so that it can
  // move them on, which also means it can be run just once.
  auto body = [ftp, resource = std::move(resource), path = std::move(path), data = std::move(data), options,
               temporary = std::move(temporary)]() mutable {
    return ftp ? run_ftp_upload_task(std::move(resource), std::move(path), std::move(data), options,
                                     std::move(temporary))
               : run_sftp_upload_task(std::move(resource), std::move(path), std::move(data), options,
                                      std::move(temporary));
  };
  co_return co_await run_remote_task<UploadOutcome>(std::move(body));
}

// Stats the candidates in the order given over a single connection, so the order decides what a
// "new" probe sees.
Result<ProbeResult> run_sftp_probe_task(FtpResource resource, std::vector<std::string> candidates,
                                        std::string write_mode) {
  auto connection = open_sftp_connection(std::move(resource));
  if (!connection) return make_error(connection.error());
  ProbeResult found;
  for (const std::string& candidate : candidates) {
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    if (libssh2_sftp_stat_ex(connection->sftp(), candidate.data(), static_cast<unsigned>(candidate.size()),
                             LIBSSH2_SFTP_STAT, &attrs) == 0) {
      found[candidate] = (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) ? attrs.filesize : 0;
    } else {
      found[candidate] = std::nullopt;
      // In mode "new", candidates a, b, c with b missing give a size for a, an empty value for b
      // and no entry for c. A missing key therefore means not probed, not absent.
      if (write_mode == "new") break;
    }
  }
  return found;
}

// Goes straight to SFTP without consulting remote_protocol.
asio::awaitable<Result<ProbeResult>> probe_sftp_paths(FtpResource resource, std::vector<std::string> candidates,
                                                      std::string write_mode) {
  auto body = [resource = std::move(resource), candidates = std::move(candidates),
               write_mode = std::move(write_mode)]() mutable {
    return run_sftp_probe_task(std::move(resource), std::move(candidates), std::move(write_mode));
  };
  co_return co_await run_remote_task<ProbeResult>(std::move(body));
}

// Encodes first and reports afterwards, so a failed encoding returns its error without a log
// entry. Replaced characters do not stop the upload; the bytes are still returned.
Result<std::string> encode_upload_text(Result<std::string> text, const std::string& encoding,
                                       const monitor::NodeEventSource& source) {
  if (!text) return text;
  auto encoded = formats::encode_text(*text, encoding);
  if (!encoded) return make_error(encoded.error());
  std::string normalized = formats::normalize_encoding_name(encoding);
  std::string bytes;
  // The comparison uses the normalized name, while the warning below shows the setting as it was
  // written. Other encodings get no mark here.
  if (normalized == "utf-16" || normalized == "utf-16le") bytes = "\xFF\xFE";
  bytes += encoded->bytes;
  if (encoded->replaced > 0)
    monitor::emit_node_log(source, source.label, "warn", 0,
                           fmt::format("{} character(s) cannot be written in {} and were replaced with '?'",
                                       encoded->replaced, encoding),
                           "panel");
  return bytes;
}

std::string default_content_mode() { return "rows"; }

}  // namespace velmora::connectors
