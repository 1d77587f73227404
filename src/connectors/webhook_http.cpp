/*
 * Accepts TCP connections, reads HTTP requests from them and sends back what a handler returns.
 * HttpListener::bind opens the socket and start spawns accept_loop, which filters peers and spawns
 * serve_http_connection for each one it serves. That coroutine keeps the socket and a
 * ConnectionReader whose buffer all reading steps share: the head is cut off first, read_body then
 * takes the body, and what is left belongs to the next request. parse_head must run before
 * read_body and keeps_alive, since both decide by the headers it stores. A request that cannot be
 * read ends the connection.
 */
#include "connectors/webhook_http.h"

#include <array>
#include <charconv>
#include <system_error>

#include <asio/experimental/as_tuple.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/address.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "runtime/race.h"
#include "runtime/timer.h"

namespace velmora::connectors {
namespace {

using asio::ip::tcp;
// Operations given this token yield a tuple of error code and result in place of throwing, so each
// caller has to unpack and test the code itself.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Why a request could not be read: the connection ends, with an error answer when there is one.
struct ReadFailure {
  int status = 0;  // 0: end silently (peer gone, idle, socket error)
};

// The bytes read from one connection and not yet used by a request.
class ConnectionReader {
 public:
  // Only pointers are kept, so the socket and the limits must outlive the reader. In
  // serve_http_connection both are parameters of the coroutine and are destroyed after it.
  ConnectionReader(tcp::socket& socket, const HttpLimits& limits) : socket_(&socket), limits_(&limits) {}

  // Callers consume bytes by erasing them from the front. read_more appends and may reallocate, so
  // a view into the buffer must not be held across it; offsets stay good.
  std::string& buffer() { return buffer_; }

  // Appends what the peer sends next; false on close, error or idle time-out.
  asio::awaitable<bool> read_more() { return read_more_from(this); }

 private:
  static asio::awaitable<bool> read_more_from(ConnectionReader* r) {
    // Lives in the coroutine frame, so it stays valid while the read is suspended. One call can
    // add up to 16 KiB, which lets the buffer pass a limit the caller tested just before.
    std::array<char, 16 * 1024> chunk{};
    auto reading = r->socket_->async_read_some(asio::buffer(chunk), kNoThrow);
    // The timer is made anew for each read, so it measures one silent gap and not the length of a
    // whole request.
    auto idle = runtime::sleep_for(r->limits_->idle_timeout);
    auto first = co_await runtime::race(std::move(reading), std::move(idle));
    if (first.index() == 1) co_return false;
    auto [ec, n] = std::get<0>(first);
    if (ec || n == 0) co_return false;
    r->buffer_.append(chunk.data(), n);
    co_return true;
  }

  tcp::socket* socket_;
  const HttpLimits* limits_;
  std::string buffer_;
};

// The whole text must be digits: "12x" stops at the x and gives none, as do a sign, a blank and a
// value beyond 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Extensions after a semicolon are ignored: "1a;x=y" gives 26. At most 15 hex digits keep the
// value below 2^60, so the sums read_body forms with it cannot wrap.
std::optional<std::uint64_t> parse_chunk_size(std::string_view line) {
  const std::size_t semi = line.find(';');
  std::string_view digits = text::trim(line.substr(0, semi));
  std::uint64_t v = 0;
  if (digits.empty() || digits.size() > 15) return std::nullopt;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::string_view path_of_target(std::string_view target) {
  // The absolute form carries scheme and authority before the path.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && text::iequals_ascii(target.substr(0, scheme.size()), scheme)) {
      target.remove_prefix(scheme.size());
      const std::size_t slash = target.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
      break;
    }
  }
  const std::size_t query = target.find_first_of("?#");
  return target.substr(0, query);
}

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

// Only blanks go, so a stray CR or LF at either end survives for is_safe_header_value to refuse.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_space_or_tab(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space_or_tab(s.back())) s.remove_suffix(1);
  return s;
}

// Request line and header fields; the status of the error answer on a malformed head.
std::optional<int> parse_head(std::string_view head, ServedRequest& req, int& minor_version) {
  std::size_t pos = head.find("\r\n");
  std::string_view line = head.substr(0, pos);
  head = pos == std::string_view::npos ? std::string_view() : head.substr(pos + 2);
  // Exactly two spaces are required. In "GET /a HTTP/1.1" they stand at 3 and 6, so the target is
  // the two characters from 4 and the version starts at 7. With no first space, the second is
  // reported missing too.
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return 400;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!is_http_token(method) || target.empty()) return 400;
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
  // refused as control characters.
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return 400;
  if (version == "HTTP/1.1") {
    minor_version = 1;
  } else if (version == "HTTP/1.0") {
    minor_version = 0;
  } else {
    return 400;
  }
  req.method = std::string(method);
  req.target = std::string(target);
  req.path = std::string(path_of_target(target));
  if (req.path.empty()) req.path = "/";

  while (!head.empty()) {
    pos = head.find("\r\n");
    line = head.substr(0, pos);
    head = pos == std::string_view::npos ? std::string_view() : head.substr(pos + 2);
    if (line.empty()) break;
    // Folded continuation lines are refused, as are bare CR or LF inside a line.
    if (is_space_or_tab(line.front())) return 400;
    // The first colon splits the line, so a value may hold more of them, as in "host: name:80".
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return 400;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim_blanks(line.substr(colon + 1));
    // A blank between name and colon is refused here too, because a blank is not a token
    // character.
    if (!is_http_token(name) || !is_safe_header_value(value)) return 400;
    // Lower-casing here is what lets read_body and ServedRequest::header compare names directly.
    req.headers.emplace_back(text::ascii_lower(name), std::string(value));
  }
  return std::nullopt;
}

// Invalid entries are skipped, so a handler's value cannot break out of its header line.
// Content-Length is left out for 204 and for statuses below 200, which carry no body.
std::string response_head(const ServedResponse& res, bool close) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", res.status, reason_phrase(res.status));
  for (const auto& [name, value] : res.headers) {
    if (!is_http_token(name) || !is_safe_header_value(value)) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  // A HEAD answer announces the length its GET would have.
  if (res.status != 204 && res.status >= 200) out += fmt::format("Content-Length: {}\r\n", res.body.size());
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// The close flag only announces the end; the caller has to end the connection itself. The text
// stays in this frame until the write completes, because the asio buffer merely refers to it.
asio::awaitable<bool> write_response(tcp::socket& socket, const ServedResponse& res, bool head_request, bool close) {
  std::string bytes = response_head(res, close);
  if (!head_request && res.status != 204) bytes += res.body;
  auto writing = asio::async_write(socket, asio::buffer(bytes), kNoThrow);
  auto [ec, n] = co_await std::move(writing);
  (void)n;
  co_return !ec;
}

// The answer has an empty body and announces the close, so callers return right after it.
asio::awaitable<bool> write_error(tcp::socket& socket, int status) {
  ServedResponse res;
  res.status = status;
  auto writing = write_response(socket, res, false, true);
  co_return co_await std::move(writing);
}

// Reads the body announced by the head into req.body; a failure status, or 0 to end silently.
asio::awaitable<std::optional<ReadFailure>> read_body(ConnectionReader& reader, tcp::socket& socket, ServedRequest& req,
                                                       const HttpLimits& limits, bool expect_continue) {
  // Framing is settled from the headers before any body byte is used. The pointer refers into
  // req.headers, which is not changed here.
  const std::string* te = nullptr;
  std::optional<std::uint64_t> length;
  for (const auto& [name, value] : req.headers) {
    if (name == "transfer-encoding") {
      te = &value;
    } else if (name == "content-length") {
      // A repeated equal length passes, while "5" followed by "6" is refused, and so is a list
      // such as "5, 5", which is not a plain number.
      auto n = parse_decimal(value);
      // Differing lengths would let two readers of one stream disagree on where requests end.
      if (!n || (length && *length != *n)) co_return ReadFailure{400};
      length = n;
    }
  }
  if (te && length) co_return ReadFailure{400};
  // Any coding other than plain chunked, such as "gzip, chunked", is answered with 501 because
  // nothing here could decode it.
  if (te && !text::iequals_ascii(*te, "chunked")) co_return ReadFailure{501};
  // Without a length or a coding there is no body, and bytes already buffered are left for the
  // next request.
  if (!te && (!length || *length == 0)) co_return std::nullopt;
  // Tested before the body is read and before a 100 Continue would invite the peer to send it.
  if (length && *length > limits.max_body_bytes) co_return ReadFailure{413};
  std::string& buf = reader.buffer();
  // If bytes are already buffered, the peer has not waited for the interim answer, so none is
  // sent.
  if (expect_continue && buf.empty()) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto writing = asio::async_write(socket, asio::buffer(kContinue), kNoThrow);
    auto [ec, n] = co_await std::move(writing);
    (void)n;
    if (ec) co_return ReadFailure{0};
  }
  if (length) {
    while (buf.size() < *length) {
      if (!co_await reader.read_more()) co_return ReadFailure{0};
    }
    // Only the announced bytes are taken: with length 5, "helloGET" gives the body "hello" and
    // leaves "GET" for the next head.
    req.body = buf.substr(0, *length);
    buf.erase(0, *length);
    co_return std::nullopt;
  }
  // Chunked: size line, data, CRLF; a zero size ends it, then trailer lines up to a blank one.
  for (;;) {
    std::size_t eol;
    while ((eol = buf.find("\r\n")) == std::string::npos) {
      // Bounds a size line that never ends; without this the buffer would grow as long as the peer
      // kept sending.
      if (buf.size() > limits.max_head_bytes) co_return ReadFailure{400};
      if (!co_await reader.read_more()) co_return ReadFailure{0};
    }
    auto size = parse_chunk_size(std::string_view(buf).substr(0, eol));
    if (!size) co_return ReadFailure{400};
    buf.erase(0, eol + 2);
    if (*size == 0) break;
    // The running total is tested before the chunk's data is awaited, so many small chunks cannot
    // pass the limit together.
    if (req.body.size() + *size > limits.max_body_bytes) co_return ReadFailure{413};
    // The two extra bytes are the CRLF after the data. For "5", CRLF, "hello", CRLF, the size line
    // takes 3 bytes, then 7 are awaited, of which 5 go to the body.
    while (buf.size() < *size + 2) {
      if (!co_await reader.read_more()) co_return ReadFailure{0};
    }
    // Data longer or shorter than its announced size shows up here, before it is added to the
    // body.
    if (buf.compare(*size, 2, "\r\n") != 0) co_return ReadFailure{400};
    req.body.append(buf, 0, *size);
    buf.erase(0, *size + 2);
  }
  // Trailer fields are counted and dropped, not added to req.headers. The sum bounds many short
  // lines, while the buffer test bounds a single long one.
  std::size_t trailers = 0;
  for (;;) {
    std::size_t eol;
    while ((eol = buf.find("\r\n")) == std::string::npos) {
      if (buf.size() > limits.max_head_bytes) co_return ReadFailure{431};
      if (!co_await reader.read_more()) co_return ReadFailure{0};
    }
    // Erased before the test for the blank line, so the next request does not start with a
    // leftover CRLF.
    buf.erase(0, eol + 2);
    if (eol == 0) break;
    trailers += eol;
    if (trailers > limits.max_head_bytes) co_return ReadFailure{431};
  }
  co_return std::nullopt;
}

// HTTP/1.1 stays open unless told to close, and HTTP/1.0 closes unless asked to stay open.
bool keeps_alive(const ServedRequest& req, int minor_version) {
  const std::string* connection = req.header("connection");
  if (minor_version == 0) return connection && text::iequals_ascii(*connection, "keep-alive");
  return !(connection && text::iequals_ascii(*connection, "close"));
}

// The acceptor is a raw pointer into the listener; holding self in the coroutine frame keeps it
// valid until the loop ends.
asio::awaitable<void> accept_loop(std::shared_ptr<HttpListener> self, tcp::acceptor* acceptor, HttpHandler handler,
                                  PeerFilter filter, HttpLimits limits,
                                  runtime::OneshotReceiver<runtime::Unit> stop) {
  for (;;) {
    auto accepting = acceptor->async_accept(kNoThrow);
    auto stopping = stop.receive();
    auto first = co_await runtime::race(std::move(accepting), std::move(stopping));
    // Index 1 is the second argument of the race, the stop signal.
    if (first.index() == 1) break;
    auto [ec, socket] = std::move(std::get<0>(first));
    if (ec) {
      // A failed accept (a peer that left, too many open files) must not end the listener;
      // the pause keeps a lasting failure from spinning.
      if (ec != asio::error::connection_aborted) co_await runtime::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    std::error_code peer_ec;
    // This can fail when the peer has already gone; the socket is then closed by its destructor.
    const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) continue;
    asio::ip::address address = peer.address();
    // On an IPv6 socket an IPv4 peer may appear in mapped form. Unwrapping it gives the filter and
    // the handler the same plain text for that peer on either kind of socket.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    std::string peer_ip = address.to_string();
    // An empty filter admits every peer.
    if (filter && !filter(peer_ip)) {
      std::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // A task of its own keeps a slow connection from holding up the next accept. The handler is
    // copied for each connection.
    runtime::spawn(serve_http_connection(std::move(socket), std::move(peer_ip), handler, limits));
  }
  std::error_code ignored;
  acceptor->close(ignored);
  (void)self;
}

}  // namespace

// There is no early exit, so that a later duplicate wins. The pointer is valid only while the
// header list is unchanged.
const std::string* ServedRequest::header(std::string_view lower_name) const {
  const std::string* found = nullptr;
  for (const auto& [name, value] : headers)
    if (name == lower_name) found = &value;
  return found;
}

// The ranges are spelled out, so the result does not depend on the locale. Empty text is no token.
bool is_http_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

// The explicit length 3 is needed: without it the view would end at the NUL and not search for it.
bool is_safe_header_value(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

Result<tcp::endpoint> parse_bind_address(std::string_view host, std::uint16_t port) {
  std::error_code ec;
  const asio::ip::address address = asio::ip::make_address(std::string(host), ec);
  if (ec) return make_error(fmt::format("{}:{}: {}", host, port, ec.message()));
  return tcp::endpoint(address, port);
}

// Each step runs only while the code is clear, so the first failure is the one reported. The reuse
// option must come before bind to have effect, and the local endpoint is read after it because
// port 0 is resolved there.
Result<std::shared_ptr<HttpListener>> HttpListener::bind(const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(runtime::Runtime::current().executor());
  std::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return make_error(ec.message());
  tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) return make_error(ec.message());
  // The constructor is private, which rules out make_shared. A shared_ptr has to own the listener
  // before start calls shared_from_this.
  return std::shared_ptr<HttpListener>(new HttpListener(std::move(acceptor), std::move(local)));
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const std::string host = endpoint.address().to_string();
  // Brackets keep the colons of an IPv6 address apart from the one before the port.
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", host, endpoint.port());
  return fmt::format("{}:{}", host, endpoint.port());
}

void HttpListener::start(HttpHandler handler, PeerFilter filter, HttpLimits limits,
                         runtime::OneshotReceiver<runtime::Unit> stop) {
  runtime::spawn(accept_loop(shared_from_this(), &acceptor_, std::move(handler), std::move(filter), limits,
                             std::move(stop)));
}

asio::awaitable<void> serve_http_connection(tcp::socket socket, std::string peer_ip, HttpHandler handler,
                                            HttpLimits limits) {
  ConnectionReader reader(socket, limits);
  for (;;) {
    std::string& buf = reader.buffer();
    std::size_t head_end;
    // The buffer is searched before reading, because a pipelined request may already be there in
    // full.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > limits.max_head_bytes) {
        co_await write_error(socket, 431);
        co_return;
      }
      if (!co_await reader.read_more()) co_return;
    }
    // The test in the loop sees only heads without an end; one read can bring both the excess and
    // the blank line, so the length is tested again.
    if (head_end > limits.max_head_bytes) {
      co_await write_error(socket, 431);
      co_return;
    }
    ServedRequest req;
    req.peer_ip = peer_ip;
    int minor_version = 1;
    // A copy, because the buffer is erased next. For "GET / HTTP/1.1" and a blank line, head_end
    // is 14: 16 bytes are kept, with the line's CRLF, and 18 are erased.
    const std::string head = buf.substr(0, head_end + 2);
    buf.erase(0, head_end + 4);
    if (auto bad = parse_head(head, req, minor_version)) {
      co_await write_error(socket, *bad);
      co_return;
    }
    const std::string* expect = req.header("expect");
    // An HTTP/1.0 peer does not know interim answers, so its Expect header is ignored.
    const bool expect_continue = expect && minor_version == 1 && text::iequals_ascii(*expect, "100-continue");
    auto reading = read_body(reader, socket, req, limits, expect_continue);
    std::optional<ReadFailure> failed = co_await std::move(reading);
    if (failed) {
      if (failed->status != 0) co_await write_error(socket, failed->status);
      co_return;
    }
    const bool keep = keeps_alive(req, minor_version);
    // The handler runs inside this coroutine without suspending, so a slow one delays the thread
    // it runs on.
    ServedResponse res = handler(req);
    auto writing = write_response(socket, res, req.method == "HEAD", !keep);
    if (!co_await std::move(writing) || !keep) {
      std::error_code ignored;
      // Ends the sending side after the answer; the socket itself closes when the coroutine's
      // parameters are destroyed.
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

}  // namespace velmora::connectors
