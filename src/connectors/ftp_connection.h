#pragma once
// The FTP client's byte streams: a TCP socket, optionally under TLS (explicit TLS on the
// control connection, and every data connection of a protected session). Blocking; used only
// from the blocking pool. Failures are the client's error texts:
//   "Connection error: {}"  the system's text
//   "Secure error: {}"      the TLS provider's text
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "base/result.h"
#include "connectors/tcp_connect.h"

namespace velmora::connectors {

// One TLS client configuration: peer chain verified against the system's trusted roots
// (OpenSSL's default paths, so SSL_CERT_FILE / SSL_CERT_DIR apply), TLS 1.2 or newer.
std::shared_ptr<SSL_CTX> make_ftp_tls_context();

std::string tls_error_text();

class FtpStream {
 public:
  FtpStream() = default;
  explicit FtpStream(SocketHandle socket) : socket_(std::move(socket)) {}
  ~FtpStream();
  FtpStream(FtpStream&& other) noexcept;
  FtpStream& operator=(FtpStream&& other) noexcept;
  FtpStream(const FtpStream&) = delete;
  FtpStream& operator=(const FtpStream&) = delete;

  int fd() const { return socket_.get(); }
  bool is_open() const { return socket_.get() >= 0; }
  SSL* tls() const { return ssl_; }

  // Client handshake; host is checked against the certificate (name or IP address) and sent
  // as SNI when it is a name. A session to resume may be offered (data connections).
  // Error: "Secure error: {}".
  Result<void> start_tls(SSL_CTX* context, const std::string& host, SSL_SESSION* resume, bool lenient_eof);
  Result<void> write_all(std::string_view bytes);
  // 0 bytes means the peer closed the stream.
  Result<std::size_t> read_some(char* buffer, std::size_t size);
  // Sends the TLS close alert (when under TLS) and closes the socket.
  void close_gracefully();
  // Ends a stream the client wrote: close alert, end of our half, then whatever the server
  // still sends (TLS 1.3 tickets, its own alert) is read and dropped until it closes its half,
  // waiting at most 30 s. Closing with unread bytes would reset the connection and the server
  // would count the upload as failed.
  void finish_writing();

 private:
  void free_tls();
  SocketHandle socket_;
  SSL* ssl_ = nullptr;
};

}  // namespace velmora::connectors
