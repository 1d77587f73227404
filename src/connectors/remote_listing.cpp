/*
 * Lists a remote directory, or the tree below it, with one walk shared by both protocols. The walk
 * keeps a stack of directories still to read and calls a DirectoryReader for each; the FTP and
 * SFTP readers turn the server's answer into a DirectoryRead, and the walk adds paths, filters
 * names and queues subdirectories. All reads of a walk go one after another over the same session,
 * which the task body owns. list_remote_files picks the body from the protocol and runs it through
 * run_remote_task.
 */
#include "connectors/remote_listing.h"

#include <functional>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "connectors/ftp_list_line.h"
#include "connectors/ftp_session.h"
#include "connectors/remote_protocol.h"
#include "connectors/sftp_connection.h"
#include "base/wildcard_match.h"

namespace velmora::connectors {

namespace {

// The start is depth 0. Directories at depth 32 are still read, but their subdirectories are only
// returned, not entered, which also ends a tree that loops back on itself.
constexpr std::size_t kMaxDepth = 32;

// The entries of one directory (name, size, is_dir, modified_at filled), or why not. A fatal
// failure ends the whole listing whatever the depth.
struct DirectoryRead {
  std::vector<RemoteFileEntry> entries;
  std::string error;
  bool failed = false;
  bool fatal = false;
};
using DirectoryReader = std::function<DirectoryRead(const std::string& directory)>;

// Trailing slashes are dropped first, so "/in//" and "a" give "/in/a", and "/" and "a" give "/a",
// not "//a".
std::string join_path(std::string_view directory, std::string_view name) {
  while (!directory.empty() && directory.back() == '/') directory.remove_suffix(1);
  std::string out(directory);
  out += '/';
  out += name;
  return out;
}

// The last directory queued is read first. If /in holds the folders a and b and the file f, the
// result is /in/a, /in/b, /in/f, then what is below b, then what is below a. Callers get no sorted
// order.
Result<std::vector<RemoteFileEntry>> walk(const std::string& start, const std::optional<std::string>& pattern,
                                          bool recursive, const DirectoryReader& read_directory) {
  std::vector<std::pair<std::string, std::size_t>> pending{{start, 0}};
  std::vector<RemoteFileEntry> found;
  while (!pending.empty()) {
    // Moved out into variables of its own before the pop: the loop below adds to pending, which
    // would leave a reference into it dangling.
    auto [directory, depth] = std::move(pending.back());
    pending.pop_back();
    DirectoryRead read = read_directory(directory);
    if (read.failed) {
      // An error gives up everything found so far, so a list cut off by a broken connection isn't
      // taken for a full one.
      if (depth == 0 || read.fatal) return make_error(std::move(read.error));
      continue;
    }
    for (RemoteFileEntry& entry : read.entries) {
      // Servers may list the directory itself and its parent; entering those would read the same
      // folder again or climb above the start.
      if (entry.name.empty() || entry.name == "." || entry.name == "..") continue;
      // A NUL would cut the name short in any local path built from it ("..\0x" is "..").
      if (entry.name.find('\0') != std::string::npos) continue;
      entry.path = join_path(directory, entry.name);
      // Queued before the pattern is tried: with "*.csv" a folder "2024" isn't returned, yet its
      // files are still looked at. It must also come before the next line, which moves the entry
      // away.
      if (entry.is_dir && recursive && depth < kMaxDepth) pending.emplace_back(entry.path, depth + 1);
      if (!pattern || text::wildcard_match(*pattern, entry.name)) found.push_back(std::move(entry));
    }
  }
  return found;
}

DirectoryRead read_ftp_directory(FtpSession& session, const std::string& directory) {
  DirectoryRead out;
  auto lines = session.list_lines("MLSD", directory);
  // A server may not know MLSD, so any failure of it is followed by a try with LIST. If both fail,
  // the LIST error is the one judged and reported.
  if (!lines) lines = session.list_lines("LIST", directory);
  if (!lines) {
    out.failed = true;
    // Only the server's refusal of this one folder lets the walk go on without it; a failed
    // connection or transfer would leave the rest of the tree out unnoticed.
    out.fatal = !is_path_refusal(lines.error());
    out.error = fmt::format("FTP list '{}': {}", directory, lines.error());
    return out;
  }
  for (const std::string& line : *lines) {
    auto parsed = parse_ftp_list_line(line);
    if (!parsed) continue;
    RemoteFileEntry entry;
    // Some servers list names with their path. Only the last part is kept, "/in/a.csv" becoming
    // "a.csv", since the walk puts the directory in front itself.
    std::size_t slash = parsed->name.rfind('/');
    entry.name = slash == std::string::npos ? parsed->name : parsed->name.substr(slash + 1);
    entry.size = parsed->size;
    entry.is_dir = parsed->is_dir;
    entry.modified_at = utc_rfc3339(parsed->modified);
    out.entries.push_back(std::move(entry));
  }
  return out;
}

// A name for a message: valid UTF-8 runs as they are, every other byte as \xNN.
std::string quote_bytes(std::string_view name) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < name.size()) {
    // A length of 0 marks a byte that starts no valid sequence. It is written alone and skipped,
    // so the loop always advances: the bytes 61 ff 62 come out as "a\xffb".
    std::size_t len = text::utf8_sequence_length(name, pos);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(name[pos]));
      ++pos;
    } else {
      out.append(name.substr(pos, len));
      pos += len;
    }
  }
  return out + "\"";
}

DirectoryRead read_sftp_directory(const SftpConnection& connection, const std::string& directory) {
  DirectoryRead out;
  auto fail = [&](bool fatal, std::string detail) {
    out.failed = true;
    out.fatal = fatal;
    out.error = fmt::format("SFTP readdir '{}': {}", directory, detail);
    // Entries read before the failure are dropped, so a failed read never carries half a
    // directory.
    out.entries.clear();
    return out;
  };
  // As for FTP: only the server refusing this folder lets the walk go on without it.
  auto failure = [&] { return fail(!connection.last_error_is_path_refusal(), connection.error_text()); };
  SftpHandle handle(libssh2_sftp_opendir(connection.sftp(), directory.c_str()));
  if (!handle.get()) return failure();
  std::string name(16 * 1024, '\0');
  for (;;) {
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    int rc = libssh2_sftp_readdir_ex(handle.get(), name.data(), name.size(), nullptr, 0, &attrs);
    if (rc == 0) break;
    if (rc < 0) return failure();
    RemoteFileEntry entry;
    // The return value is the name's length. Assigning by length keeps an embedded NUL, which the
    // walk needs to see in order to skip the entry.
    entry.name.assign(name.data(), static_cast<std::size_t>(rc));
    if (!text::is_valid_utf8(entry.name))
      return fail(true, fmt::format("the name {} is not valid UTF-8", quote_bytes(entry.name)));
    // The top four mode bits hold the file type: 0x41ED masks to 0x4000, a directory, while a
    // link's 0xA1FF masks to 0xA000 and so isn't entered. Without permissions from the server the
    // entry counts as a file.
    entry.is_dir = (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) && (attrs.permissions & 0xF000) == 0x4000;
    // A size of 0 can also mean that the server sent none.
    entry.size = (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) ? attrs.filesize : 0;
    if (attrs.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) {
      if (auto t = datetime::from_epoch_seconds(static_cast<std::int64_t>(attrs.mtime))) entry.modified_at = utc_rfc3339(*t);
    }
    out.entries.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

Result<std::vector<RemoteFileEntry>> run_ftp_list_task(FtpResource resource, std::string folder,
                                                       std::optional<std::string> pattern, bool recursive) {
  auto session = open_ftp_session(resource);
  if (!session) return make_error(session.error());
  auto listed = walk(folder, pattern, recursive,
                     [&](const std::string& directory) { return read_ftp_directory(*session, directory); });
  if (listed) close_ftp_session(std::move(*session));
  return listed;
}

Result<std::vector<RemoteFileEntry>> run_sftp_list_task(FtpResource resource, std::string folder,
                                                        std::optional<std::string> pattern, bool recursive) {
  auto connection = open_sftp_connection(std::move(resource));
  if (!connection) return make_error(connection.error());
  // The reader borrows the connection, which outlives the walk; each directory handle is closed
  // inside its own read, before the connection goes.
  return walk(folder, pattern, recursive,
              [&](const std::string& directory) { return read_sftp_directory(*connection, directory); });
}

asio::awaitable<Result<std::vector<RemoteFileEntry>>> list_remote_files(FtpResource resource, std::string folder,
                                                                        std::optional<std::string> pattern,
                                                                        bool recursive) {
  // Read before the resource is moved into a body below.
  auto protocol = remote_protocol(resource);
  if (!protocol) co_return make_error(protocol.error());
  if (*protocol == RemoteProtocol::Ftp) {
    auto body = [resource = std::move(resource), folder = std::move(folder), pattern = std::move(pattern), recursive] {
      return run_ftp_list_task(resource, folder, pattern, recursive);
    };
    co_return co_await run_remote_task<std::vector<RemoteFileEntry>>(std::move(body));
  }
  auto body = [resource = std::move(resource), folder = std::move(folder), pattern = std::move(pattern), recursive] {
    return run_sftp_list_task(resource, folder, pattern, recursive);
  };
  co_return co_await run_remote_task<std::vector<RemoteFileEntry>>(std::move(body));
}

}  // namespace velmora::connectors
