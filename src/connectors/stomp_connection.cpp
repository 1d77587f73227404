/*
 * Turns a node's settings into an open STOMP session and moves whole frames over it. connect_stomp
 * runs the steps in order: it composes CONNECT, resolves and connects, writes the frame, then
 * waits for the broker's answer. Reading goes through the connection's one decoder and one buffer,
 * so bytes that arrive past the end of a frame stay there for the next read. The handshake sets
 * the version by which later frames are decoded. Ordinary failures come back as Result errors,
 * while a cancelled wait leaves as an exception.
 */
#include "connectors/stomp_connection.h"

#include <chrono>
#include <cstring>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "base/secrets.h"
#include "connectors/tcp_connect.h"
#include "runtime/blocking_pool.h"
#include "runtime/timer.h"

namespace velmora::connectors {
namespace {

constexpr auto kStompConnectLimit = std::chrono::seconds(10);
// The timeout message in await_stomp_connected spells out 10 s, so it has to change with this
// value. This limit starts after the connect limit has ended, not within it.
constexpr auto kStompHandshakeLimit = std::chrono::seconds(10);
// Makes an operation hand back its error code as a value instead of throwing, so a cancellation
// can be told apart before the code becomes a Result.
constexpr auto kStompAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A cancelled wait unwinds the caller's frame; it is never an I/O error of the connection.
void rethrow_if_cancelled(const asio::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
}

// Nullopt for a missing value or one that is not an unsigned number lets the callers' value_or
// keep the default port.
std::optional<std::uint16_t> stomp_port_of(const json::Json* value) {
  if (value == nullptr) return std::nullopt;
  auto n = plan::json_as_unsigned(*value);
  if (!n) return std::nullopt;
  return static_cast<std::uint16_t>(*n & 0xFFFF);
}

// The TCP part of connecting: every resolved address in the resolver's order, the last
// failure's text when none answers.
asio::awaitable<Result<asio::ip::tcp::socket>> open_stomp_socket(std::string host, std::uint16_t port) {
  // The lookup blocks its thread, so it runs on the blocking pool. The job holds its own copies of
  // host and port and does not depend on this frame.
  auto resolving = runtime::run_blocking([host, port] { return resolve_tcp(host, port); });
  Result<std::vector<SocketAddress>> addresses = co_await std::move(resolving);
  if (!addresses) co_return std::move(addresses).take_error();
  // resolve_tcp counts an empty list as a success. Without this check the loop would not run and
  // the error would have no text.
  if (addresses->empty()) co_return make_error(fmt::format("no address found for {}", host));
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  std::string last_error;
  for (const SocketAddress& a : *addresses) {
    asio::ip::tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), &a.storage, a.length);
    endpoint.resize(a.length);
    // A failed attempt leaves the socket open for that address's family. Closing it lets
    // async_connect open it anew, as when an IPv6 address fails and an IPv4 one follows.
    if (socket.is_open()) socket.close();
    auto connecting = socket.async_connect(endpoint, kStompAsTuple);
    auto [ec] = co_await std::move(connecting);
    // Has to come before ec is taken as a failure, or a cancelled connect would go on to the next
    // address.
    rethrow_if_cancelled(ec);
    if (!ec) co_return std::move(socket);
    last_error = ec.message();
  }
  co_return make_error(std::move(last_error));
}

}  // namespace

StompResource read_stomp_resource(const plan::NodeSpec& spec) {
  StompResource r;
  if (spec.resource().is_object()) {
    r.host = plan::read_resource_text(spec, "host", r.host);
    auto port = spec.resource().find("port");
    r.port = stomp_port_of(port == spec.resource().end() ? nullptr : &*port).value_or(r.port);
    std::string username = plan::read_resource_text(spec, "username", "");
    // An empty "username" counts as absent, and "user" is then read in its place. Props have no
    // such second name.
    r.username = !username.empty() ? std::move(username) : plan::read_resource_text(spec, "user", r.username);
    r.password = plan::read_resource_text(spec, "password", "");
    r.vhost = plan::read_resource_text(spec, "vhost", r.vhost);
  } else {
    r.host = plan::read_prop_text(spec, "host", r.host);
    r.port = stomp_port_of(plan::get_prop(spec, "port")).value_or(r.port);
    r.username = plan::read_prop_text(spec, "username", r.username);
    r.password = plan::read_prop_text(spec, "password", "");
    r.vhost = plan::read_prop_text(spec, "vhost", r.vhost);
  }
  // Masked in every message whether or not it came through a reference.
  if (!r.password.empty()) secrets::register_secret(r.password);
  return r;
}

// The bytes are taken by value so that they live in this coroutine's frame until the write ends.
// The connection must be neither moved nor destroyed meanwhile.
asio::awaitable<Result<void>> StompConnection::write_stomp_frame(StompConnection* c, std::string bytes) {
  auto writing = asio::async_write(c->socket_, asio::buffer(bytes), kStompAsTuple);
  auto [ec, n] = co_await std::move(writing);
  rethrow_if_cancelled(ec);
  if (ec) co_return make_error(ec.message());
  if (n != bytes.size()) co_return make_error("the connection took no more bytes");
  co_return Result<void>();
}

asio::awaitable<Result<StompFrame>> StompConnection::read_stomp_frame(StompConnection* c) {
  for (;;) {
    // The decoder is asked before the socket. One read may have brought two frames, and waiting
    // for more bytes first would hold back the second.
    Result<std::optional<StompFrame>> got = c->decoder_.next(c->version_);
    if (!got) co_return std::move(got).take_error();
    if (*got) co_return std::move(**got);
    auto reading = c->socket_.async_read_some(asio::buffer(c->buffer_), kStompAsTuple);
    auto [ec, n] = co_await std::move(reading);
    rethrow_if_cancelled(ec);
    // A peer that ends the stream, also in the middle of a frame, has closed the connection.
    if (ec == asio::error::eof) co_return make_error("connection closed by the broker");
    if (ec) co_return make_error(fmt::format("STOMP read error: {}", ec.message()));
    c->decoder_.feed(std::string_view(c->buffer_.data(), n));
  }
}

asio::awaitable<Result<void>> StompConnection::await_stomp_connected(StompConnection* c) {
  auto reading = runtime::with_time_limit(read_stomp_frame(c), kStompHandshakeLimit);
  std::optional<Result<StompFrame>> answer = co_await std::move(reading);
  // The outer optional is empty when the limit ran out; the Result inside it carries a failed
  // read.
  if (!answer) co_return make_error("STOMP: no answer to CONNECT within 10 s");
  if (!*answer) co_return make_error(fmt::format("STOMP: handshake failed — {}", answer->error()));
  const StompFrame& frame = **answer;
  if (frame.command != "CONNECTED")
    co_return make_error(fmt::format("STOMP: handshake refused — {}", format_stomp_error(frame)));
  const std::string* version = frame.header("version");
  // Reached only for a CONNECTED frame, so a refused handshake leaves the version at 1.0. A
  // missing version header also gives 1.0.
  c->version_ = stomp_version_named(version != nullptr ? *version : "");
  co_return Result<void>();
}

asio::awaitable<Result<StompConnection>> connect_stomp(StompResource resource, std::optional<std::string> client_id,
                                                       StompSide side) {
  const std::string address = address_text(resource.host, resource.port);
  // CONNECT is never escaped, whatever version follows.
  std::vector<std::pair<std::string, std::string>> headers{{"accept-version", "1.0,1.1,1.2"}, {"host", resource.vhost}};
  // Without a configured user the broker decides about an anonymous connection; no built-in
  // account is tried in its place.
  if (!resource.username.empty()) {
    headers.emplace_back("login", resource.username);
    headers.emplace_back("passcode", resource.password);
  }
  if (client_id) headers.emplace_back("client-id", *client_id);
  // Composed before the socket is opened, so a value the frame cannot carry, such as a login with
  // a line feed, fails without any network traffic.
  Result<std::string> connect_frame = compose_stomp_frame("CONNECT", headers, "", StompVersion::v1_0);
  if (!connect_frame) co_return make_error(fmt::format("STOMP CONNECT failed: {}", connect_frame.error()));

  auto opening = runtime::with_time_limit(open_stomp_socket(resource.host, resource.port), kStompConnectLimit);
  std::optional<Result<asio::ip::tcp::socket>> opened = co_await std::move(opening);
  if (!opened) co_return make_error(fmt::format("STOMP: connection timeout to {}", address));
  if (!*opened) {
    if (side == StompSide::producer) co_return make_error(fmt::format("STOMP: connection failed: {}", opened->error()));
    co_return make_error(fmt::format("STOMP: connection failed to {}: {}", address, opened->error()));
  }
  StompConnection connection(std::move(**opened));
  auto writing = connection.write_frame(std::move(*connect_frame));
  Result<void> written = co_await std::move(writing);
  if (!written) co_return make_error(fmt::format("STOMP CONNECT failed: {}", written.error()));
  auto answering = connection.await_connected();
  Result<void> answered = co_await std::move(answering);
  if (!answered) co_return std::move(answered).take_error();
  // The write and the handshake held a pointer to this object and have both ended, so it can be
  // moved now. Bytes already read past CONNECTED travel with its decoder.
  co_return std::move(connection);
}

}  // namespace velmora::connectors
