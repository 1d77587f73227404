#pragma once
// The small HTTP/1.1 server under the webhook listeners: a listening socket whose accept loop
// runs as a task until its stop signal, and one task per connection that reads requests and
// writes the handler's answers. Requests from outside are bounded: the head (request line and
// headers) and the body have size limits, header names must be tokens and values free of CR,
// LF and NUL, and a connection that stays silent longer than the idle time-out is closed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "base/result.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"

namespace velmora::connectors {

struct HttpLimits {
  std::size_t max_head_bytes = 64 * 1024;
  std::size_t max_body_bytes = 10 * 1024 * 1024;
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(30);
};

struct ServedRequest {
  std::string method;  // as sent (a token)
  std::string target;  // the request target as sent
  std::string path;    // the target's path without query; "/" when empty
  // Every header in arrival order, names lower-cased, values with surrounding blanks removed.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string peer_ip;  // without the port

  // The last value of the header (name lower-case), or none.
  const std::string* header(std::string_view lower_name) const;
};

struct ServedResponse {
  int status = 200;
  // Written in this order; an entry whose name is not a token or whose value holds CR, LF or
  // NUL is left out.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using HttpHandler = std::function<ServedResponse(const ServedRequest&)>;
// Decides for each accepted peer (IP text) whether it is served; a refused connection is
// closed at once, without an answer.
using PeerFilter = std::function<bool(const std::string& peer_ip)>;

// RFC 9110 token characters.
bool is_http_token(std::string_view s);
// No CR, LF or NUL.
bool is_safe_header_value(std::string_view s);

// "{host}:{port}" parsed as an IP socket address, without name resolution.
Result<asio::ip::tcp::endpoint> parse_bind_address(std::string_view host, std::uint16_t port);

// "0.0.0.0:9110", "[::]:9110": the address as the listening lines name it.
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);

// A bound listening socket and the signal that stops its accept loop. Dropping the stop
// sender (or sending on it) closes the socket; connections already served finish on their own.
class HttpListener : public std::enable_shared_from_this<HttpListener> {
 public:
  // Binds and listens; the error text of the operating system on failure.
  static Result<std::shared_ptr<HttpListener>> bind(const asio::ip::tcp::endpoint& endpoint);

  std::uint16_t port() const { return local_.port(); }
  // The address actually bound (the port the system chose for port 0).
  const asio::ip::tcp::endpoint& local_endpoint() const { return local_; }
  // Starts the accept loop as a task of the current runtime; called once.
  void start(HttpHandler handler, PeerFilter filter, HttpLimits limits, runtime::OneshotReceiver<runtime::Unit> stop);

 private:
  explicit HttpListener(asio::ip::tcp::acceptor acceptor, asio::ip::tcp::endpoint local)
      : acceptor_(std::move(acceptor)), local_(std::move(local)) {}
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::endpoint local_;
};

// One connection: requests one after the other until the peer closes, an error, a request
// that cannot be read, or a "Connection: close".
asio::awaitable<void> serve_http_connection(asio::ip::tcp::socket socket, std::string peer_ip, HttpHandler handler,
                                            HttpLimits limits);

}  // namespace velmora::connectors
