/*
 * Carries FTP bytes over a blocking socket, in clear until start_tls lays an OpenSSL session over
 * the same descriptor. From then on write_all and read_some branch on ssl_, so callers use one
 * interface for both cases. OpenSSL reports a failure through its return code, a per-thread error
 * queue and errno; errno is zeroed before each handshake, read and write so that tls_io_error can
 * tell these sources apart. The stream owns both the socket and the SSL object, and a move hands
 * over both.
 */
#include "connectors/ftp_connection.h"

#include <cerrno>
#include <chrono>

#include <poll.h>

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <fmt/format.h>

namespace velmora::connectors {

std::shared_ptr<SSL_CTX> make_ftp_tls_context() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(ctx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  return std::shared_ptr<SSL_CTX>(ctx, SSL_CTX_free);
}

std::string tls_error_text() {
  // Takes the oldest queued error, then empties the queue so leftovers are not blamed on a later
  // call.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS failure";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

namespace {

// Must run straight after the failed call, while the queue and errno still describe it.
std::string tls_io_error(SSL* ssl, int rc) {
  int kind = SSL_get_error(ssl, rc);
  if (kind == SSL_ERROR_SYSCALL) {
    if (ERR_peek_error() != 0) return "Secure error: " + tls_error_text();
    if (errno != 0) return "Connection error: " + files::system_error_text(errno);
    // With an empty queue and errno still 0, the peer ended the stream without a TLS close alert.
    return "Secure error: unexpected end of stream";
  }
  if (kind == SSL_ERROR_SSL) {
    // A refused certificate gets its verification reason appended in parentheses, since the queued
    // text alone does not say which check failed.
    long verify = SSL_get_verify_result(ssl);
    std::string text = tls_error_text();
    if (verify != X509_V_OK) text = fmt::format("{} ({})", text, X509_verify_cert_error_string(verify));
    return "Secure error: " + text;
  }
  ERR_clear_error();
  return fmt::format("Secure error: TLS error {}", kind);
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

FtpStream::~FtpStream() { free_tls(); }

FtpStream::FtpStream(FtpStream&& other) noexcept : socket_(std::move(other.socket_)), ssl_(other.ssl_) {
  other.ssl_ = nullptr;
}

FtpStream& FtpStream::operator=(FtpStream&& other) noexcept {
  if (this != &other) {
    free_tls();
    socket_ = std::move(other.socket_);
    ssl_ = other.ssl_;
    other.ssl_ = nullptr;
  }
  return *this;
}

void FtpStream::free_tls() {
  if (ssl_) SSL_free(ssl_);
  ssl_ = nullptr;
}

Result<void> FtpStream::start_tls(SSL_CTX* context, const std::string& host, SSL_SESSION* resume,
                                  bool lenient_eof) {
  if (!context) return make_error("Secure error: " + tls_error_text());
  ERR_clear_error();
  ssl_ = SSL_new(context);
  if (!ssl_) return make_error("Secure error: " + tls_error_text());
  // A data connection's end is confirmed by the transfer reply on the protected control
  // connection, so a server that closes it without the TLS alert is not cut off.
  if (lenient_eof) SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // The expected identity has to be set before SSL_connect; otherwise a trusted chain issued for
  // another host would pass.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  if (is_ip_literal(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
  // OpenSSL takes its own reference, and falls back to a full handshake if the server declines the
  // session.
  if (resume) SSL_set_session(ssl_, resume);
  SSL_set_fd(ssl_, socket_.get());
  errno = 0;
  int rc = SSL_connect(ssl_);
  if (rc != 1) return make_error(tls_io_error(ssl_, rc));
  return {};
}

Result<void> FtpStream::write_all(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // SSL_write takes an int length, so data goes out in pieces of at most 1 MiB.
    std::size_t chunk = std::min<std::size_t>(bytes.size() - done, 1 << 20);
    if (ssl_) {
      errno = 0;
      int rc = SSL_write(ssl_, bytes.data() + done, static_cast<int>(chunk));
      if (rc <= 0) return make_error(tls_io_error(ssl_, rc));
      done += static_cast<std::size_t>(rc);
    } else {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a
      // process-ending SIGPIPE.
      ssize_t rc = ::send(socket_.get(), bytes.data() + done, chunk, MSG_NOSIGNAL);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return make_error("Connection error: " + files::system_error_text(errno));
      }
      done += static_cast<std::size_t>(rc);
    }
  }
  return {};
}

Result<std::size_t> FtpStream::read_some(char* buffer, std::size_t size) {
  for (;;) {
    if (ssl_) {
      errno = 0;
      int rc = SSL_read(ssl_, buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
      if (rc > 0) return static_cast<std::size_t>(rc);
      int kind = SSL_get_error(ssl_, rc);
      // The close alert maps to 0, like recv at end of stream; with lenient_eof a bare close lands
      // here too.
      if (kind == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
      return make_error(tls_io_error(ssl_, rc));
    }
    ssize_t rc = ::recv(socket_.get(), buffer, size, 0);
    if (rc >= 0) return static_cast<std::size_t>(rc);
    if (errno == EINTR) continue;
    return make_error("Connection error: " + files::system_error_text(errno));
  }
}

void FtpStream::finish_writing() {
  if (ssl_) {
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  ::shutdown(socket_.get(), SHUT_WR);
  // A fixed deadline, so a server that keeps sending cannot extend the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{socket_.get(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reads the raw socket beneath TLS: the bytes are dropped, so they need no decryption.
    ssize_t got = ::recv(socket_.get(), buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
  }
  free_tls();
  socket_.reset();
}

void FtpStream::close_gracefully() {
  if (ssl_) {
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  free_tls();
  socket_.reset();
}

}  // namespace velmora::connectors
