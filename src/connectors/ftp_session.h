#pragma once
// One logged-in FTP control connection, plain ("ftp") or under explicit TLS ("ftps"), owned
// by the single operation that opened it. Blocking: every call runs on the blocking pool.
// Passive data connections always go back to the control connection's peer: the address a
// server names in its PASV reply is ignored. Arguments holding CR, LF or NUL are refused
// before anything is sent, so a path can never smuggle in a second command.
//
// Client error texts (the last part of every FTP message):
//   "Connection error: {}", "Secure error: {}", "Invalid response: [{code}] {reply text}",
//   "Response contains an invalid syntax", "Invalid address: {}",
//   "Invalid argument: CR, LF and NUL are not allowed in FTP commands".
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "base/result.h"
#include "connectors/ftp_connection.h"
#include "connectors/ftp_resource.h"

namespace velmora::connectors {

struct FtpReply {
  int code = 0;
  std::string text;  // without the code; lines of a multi-line reply joined with "\n"
};

class FtpSession {
 public:
  enum class Kind { Plain, Secure };

  Kind kind() const { return kind_; }
  bool secure() const { return kind_ == Kind::Secure; }
  // "FTP" or "FTPS", as the messages of a session name it.
  std::string_view label() const { return secure() ? "FTPS" : "FTP"; }

  // Sends one command and reads its reply; a reply outside codes is "Invalid response".
  Result<FtpReply> expect(std::string_view verb, std::optional<std::string_view> argument,
                          std::initializer_list<int> codes);

  Result<void> make_directory(std::string_view path);                  // MKD, 257
  // MKD of every folder above path, from its left end, each result ignored: /a/b/c/f.csv asks
  // for /a, /a/b and /a/b/c; a relative x/y/f.csv for x and x/y, which the server takes from
  // the login folder as it does the path itself; empty pieces add nothing.
  void make_parent_directories(std::string_view path);
  Result<void> rename(std::string_view from, std::string_view to);     // RNFR 350, RNTO 250/200
  Result<void> remove_file(std::string_view path);                     // DELE 250/200
  Result<void> site(std::string_view argument);                        // SITE, 200

  // A passive data connection for verb (RETR, STOR, APPE, MLSD, LIST) after its preliminary
  // reply (150 or 125), protected by TLS in a secure session.
  Result<FtpStream> open_data(std::string_view verb, std::optional<std::string_view> argument);
  // The closing reply of a transfer (226 or 250).
  Result<void> finish_transfer();

  // MLSD or LIST of a directory (empty: the current one): the lines without their line ends.
  Result<std::vector<std::string>> list_lines(std::string_view verb, std::string_view directory);
  // STOR or APPE of the whole data.
  Result<void> put(std::string_view verb, std::string_view path, std::string_view data);

  // QUIT, expecting 221; any failure is ignored. The connection is closed afterwards.
  void quit();

 private:
  friend Result<FtpSession> open_ftp_session(const FtpResource& resource);
  Result<FtpReply> read_reply();
  Result<std::string> read_line();
  Result<void> send_command(std::string_view verb, std::optional<std::string_view> argument);

  Kind kind_ = Kind::Plain;
  std::string host_;
  FtpStream control_;
  std::string pending_;  // bytes read past the last reply line
  std::shared_ptr<SSL_CTX> tls_;
};

// Connects (every resolved address in turn), reads the greeting, secures the connection for
// "ftps" (AUTH TLS, PBSZ 0, PROT P), logs in and sets TYPE I. No time limit: the resource's
// connect time-out is not used for FTP. Errors: "FTP connection to {}: {}",
// "FTPS (AUTH TLS) with {}: {}", "FTP login: {}" / "FTPS login: {}",
// "FTP TYPE I: {}" / "FTPS TYPE I: {}".
Result<FtpSession> open_ftp_session(const FtpResource& resource);

// Ends a session after a successful operation. A failed operation just drops its session.
void close_ftp_session(FtpSession session);

// Whether a failed command's error is the server's refusal of the path it named (reply 450 or
// 550) or an argument that could not be sent, after which the session goes on working; any
// other failure is one of the connection or of the transfer.
bool is_path_refusal(std::string_view error);

// Reads a data stream to its end.
Result<std::string> read_to_end(FtpStream& stream);

}  // namespace velmora::connectors
