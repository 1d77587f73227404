/*
 * Drives an FTP dialogue: one control stream carries commands and numbered replies, and each
 * listing or upload opens a second stream for its bytes. open_ftp_session connects, switches to
 * TLS for ftps and logs in; after that, commands go through expect, which pairs each with its
 * reply. Replies do not name the command they answer, so one must be read before the next command
 * goes out. A transfer follows the same rule: open_data, move the bytes, end the data stream, then
 * read the closing reply with finish_transfer.
 */
#include "connectors/ftp_session.h"

#include <algorithm>
#include <charconv>

#include <netinet/in.h>

#include <fmt/format.h>

#include "base/text.h"

namespace velmora::connectors {

namespace {

// Bounds an unfinished line in read_line and the sum of a multi-line reply in read_reply, so a
// server that never ends its reply cannot exhaust memory.
constexpr std::size_t kMaxReplyBytes = 64 * 1024;
constexpr std::string_view kInvalidArgument = "Invalid argument: CR, LF and NUL are not allowed in FTP commands";

// is_path_refusal recognises refusals by the start of this text, so the two must change together.
std::string invalid_response(const FtpReply& reply) {
  return fmt::format("Invalid response: [{}] {}", reply.code, reply.text);
}

// The explicit length 3 keeps the NUL in the set. A line break inside an argument would end the
// command early and make the server read the rest as another command.
bool has_line_break(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// Three digits, then the end, a space or a dash: "220-Hi" gives 220, "2200" gives nothing.
std::optional<int> reply_code(std::string_view line) {
  if (line.size() < 3) return std::nullopt;
  int code = 0;
  for (int i = 0; i < 3; ++i) {
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
    code = code * 10 + (line[i] - '0');
  }
  if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return std::nullopt;
  return code;
}

std::string_view line_text(std::string_view line, int code) {
  auto parsed = reply_code(line);
  if (parsed && *parsed == code) return line.size() > 4 ? line.substr(4) : std::string_view();
  return line;
}

// The port of a 227 reply "(h1,h2,h3,h4,p1,p2)"; the host numbers are read only to find the
// port and are never used.
Result<std::uint16_t> passive_port(const FtpReply& reply) {
  std::string_view t = reply.text;
  std::size_t open = t.find('(');
  std::size_t close = t.find(')', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || close == std::string_view::npos)
    return make_error("Response contains an invalid syntax");
  std::string_view inner = t.substr(open + 1, close - open - 1);
  std::string_view numbers_text = inner;
  std::vector<unsigned> numbers;
  while (!inner.empty()) {
    std::size_t comma = inner.find(',');
    std::string_view piece = inner.substr(0, comma);
    unsigned n = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    if (ec != std::errc() || end != piece.data() + piece.size() || piece.empty())
      return make_error("Response contains an invalid syntax");
    numbers.push_back(n);
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  if (numbers.size() != 6) return make_error("Response contains an invalid syntax");
  if (numbers[4] > 255 || numbers[5] > 255 || (numbers[4] == 0 && numbers[5] == 0))
    return make_error(fmt::format("Invalid address: {}", numbers_text));
  // "(10,0,0,5,195,80)" gives 195 * 256 + 80 = 50000.
  return static_cast<std::uint16_t>(numbers[4] * 256 + numbers[5]);
}

// The port of a 229 reply "(|||port|)".
Result<std::uint16_t> extended_passive_port(const FtpReply& reply) {
  std::string_view t = reply.text;
  std::size_t open = t.find("(|||");
  if (open == std::string_view::npos) return make_error("Response contains an invalid syntax");
  std::string_view rest = t.substr(open + 4);
  std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return make_error("Response contains an invalid syntax");
  unsigned port = 0;
  // Parsed wider than 16 bits so that 70000 is reported as invalid instead of wrapping to 4464.
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + bar, port);
  if (ec != std::errc() || end != rest.data() + bar) return make_error("Response contains an invalid syntax");
  if (port == 0 || port > 65535) return make_error(fmt::format("Invalid address: {}", rest.substr(0, bar)));
  return static_cast<std::uint16_t>(port);
}

Result<FtpStream> connect_data(const SocketAddress& address) {
  auto fd = connect_tcp(address, std::nullopt);
  if (!fd) return make_error("Connection error: " + fd.error());
  return FtpStream(SocketHandle(*fd));
}

}  // namespace

// One read can bring several lines or part of one. What follows the first line feed stays in
// pending_ for the next call; a lone line feed ends a line as well as CR LF does.
Result<std::string> FtpSession::read_line() {
  for (;;) {
    std::size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (pending_.size() > kMaxReplyBytes) return make_error("Response contains an invalid syntax");
    char buffer[4096];
    auto got = control_.read_some(buffer, sizeof buffer);
    if (!got) return make_error(got.error());
    if (*got == 0) return make_error("Connection error: the server closed the connection");
    pending_.append(buffer, *got);
  }
}

// A dash after the first code opens a multi-line reply, which runs until a line has the same code
// without a dash. "220-Hi", "221 x", "220 ok" is one reply with code 220, its text being "Hi",
// "221 x" and "ok" joined by line feeds.
Result<FtpReply> FtpSession::read_reply() {
  auto first = read_line();
  if (!first) return make_error(first.error());
  auto code = reply_code(*first);
  if (!code) return make_error("Response contains an invalid syntax");
  FtpReply reply;
  reply.code = *code;
  std::string text(line_text(*first, *code));
  if (first->size() > 3 && (*first)[3] == '-') {
    std::size_t total = first->size();
    for (;;) {
      auto next = read_line();
      if (!next) return make_error(next.error());
      total += next->size();
      if (total > kMaxReplyBytes) return make_error("Response contains an invalid syntax");
      auto c = reply_code(*next);
      bool last = c && *c == *code && (next->size() == 3 || (*next)[3] == ' ');
      text += '\n';
      text += line_text(*next, *code);
      if (last) break;
    }
  }
  // A reply text that is not valid UTF-8 is left out of messages.
  if (text::is_valid_utf8(text)) reply.text = std::move(text);
  return reply;
}

// An absent argument sends the bare verb; an empty one still sends the space, as in "PASS ".
Result<void> FtpSession::send_command(std::string_view verb, std::optional<std::string_view> argument) {
  std::string line(verb);
  if (argument) {
    if (has_line_break(*argument))
      return make_error(std::string(kInvalidArgument));
    line += ' ';
    line += *argument;
  }
  line += "\r\n";
  return control_.write_all(line);
}

// Once the command is sent, its reply is read even if the code turns out not to be accepted, so a
// refusal leaves the dialogue in step for the next command.
Result<FtpReply> FtpSession::expect(std::string_view verb, std::optional<std::string_view> argument,
                                    std::initializer_list<int> codes) {
  if (auto sent = send_command(verb, argument); !sent) return make_error(sent.error());
  auto reply = read_reply();
  if (!reply) return reply;
  if (std::find(codes.begin(), codes.end(), reply->code) == codes.end()) return make_error(invalid_response(*reply));
  return reply;
}

Result<void> FtpSession::make_directory(std::string_view path) {
  auto r = expect("MKD", path, {257});
  if (!r) return make_error(r.error());
  return {};
}

// Creates each ancestor in turn: "/a/b/c.txt" sends MKD for "/a" and then "/a/b". The last
// component is left out, repeated slashes are merged, and a path without a slash sends nothing.
// Results are ignored because a server also refuses a directory that already exists.
void FtpSession::make_parent_directories(std::string_view path) {
  std::size_t last = path.rfind('/');
  if (last == std::string_view::npos) return;
  std::string_view rest = path.substr(0, last);
  std::string accumulated;
  bool first = true;
  while (first || !rest.empty()) {
    first = false;
    std::size_t slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (piece.empty()) {
      if (accumulated.empty()) accumulated = "/";
      continue;
    }
    if (!accumulated.empty() && accumulated.back() != '/') accumulated += '/';
    accumulated += piece;
    (void)make_directory(accumulated);
  }
}

// Picks out errors that concern one path (reply 550 or 450, or an argument rejected before
// sending) by their opening text, as opposed to failures of the connection.
bool is_path_refusal(std::string_view error) {
  return error.starts_with("Invalid response: [550]") || error.starts_with("Invalid response: [450]") ||
         error.starts_with(kInvalidArgument);
}

Result<void> FtpSession::rename(std::string_view from, std::string_view to) {
  // Both arguments are checked before RNFR so a refused target leaves no rename pending.
  if (has_line_break(from) || has_line_break(to))
    return make_error(std::string(kInvalidArgument));
  auto r = expect("RNFR", from, {350});
  if (!r) return make_error(r.error());
  r = expect("RNTO", to, {250, 200});
  if (!r) return make_error(r.error());
  return {};
}

Result<void> FtpSession::remove_file(std::string_view path) {
  auto r = expect("DELE", path, {250, 200});
  if (!r) return make_error(r.error());
  return {};
}

Result<void> FtpSession::site(std::string_view argument) {
  auto r = expect("SITE", argument, {200});
  if (!r) return make_error(r.error());
  return {};
}

// Returns a data stream ready for bytes; the caller must end it and then call finish_transfer. The
// order is fixed: ask for a port, connect to it, send the verb, and start TLS after the server's
// 150 or 125.
Result<FtpStream> FtpSession::open_data(std::string_view verb, std::optional<std::string_view> argument) {
  if (argument && has_line_break(*argument))
    return make_error(std::string(kInvalidArgument));
  // The data connection goes to the address the control connection reached. Resolving the host
  // again could pick another machine, and a 227 reply may carry an address that works just inside
  // the server's network.
  auto peer = peer_address(control_.fd());
  if (!peer) return make_error("Connection error: " + peer.error());
  Result<std::uint16_t> port = make_error("");
  // A 227 reply has room for an IPv4 address alone, so IPv6 needs EPSV.
  if (peer->family() == AF_INET6) {
    auto reply = expect("EPSV", std::nullopt, {229});
    if (!reply) return make_error(reply.error());
    port = extended_passive_port(*reply);
  } else {
    auto reply = expect("PASV", std::nullopt, {227});
    if (!reply) return make_error(reply.error());
    port = passive_port(*reply);
  }
  if (!port) return make_error(port.error());
  auto data = connect_data(with_port(*peer, *port));
  if (!data) return data;
  auto started = expect(verb, argument, {150, 125});
  if (!started) return make_error(started.error());
  if (secure()) {
    // Servers commonly refuse a data connection that does not resume the control connection's
    // TLS session. OpenSSL takes a TLS 1.3 session as spent once a connection has resumed it,
    // so every data connection resumes its own copy and the control's stays fresh.
    SSL_SESSION* control_session = SSL_get0_session(control_.tls());
    SSL_SESSION* resume = control_session ? SSL_SESSION_dup(control_session) : nullptr;
    auto tls = data->start_tls(tls_.get(), host_, resume, true);
    // Freed before the check so both outcomes release the copy; the stream's SSL holds its own
    // reference.
    if (resume) SSL_SESSION_free(resume);
    if (!tls) return make_error(tls.error());
  }
  return data;
}

// Call after the data stream has ended: for an upload the server sends this reply once it has seen
// the end of the data.
Result<void> FtpSession::finish_transfer() {
  auto reply = read_reply();
  if (!reply) return make_error(reply.error());
  if (reply->code != 226 && reply->code != 250) return make_error(invalid_response(*reply));
  return {};
}

Result<std::string> read_to_end(FtpStream& stream) {
  std::string out;
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    auto got = stream.read_some(buffer.data(), buffer.size());
    if (!got) return make_error(got.error());
    if (*got == 0) break;
    out.append(buffer.data(), *got);
  }
  stream.close_gracefully();
  return out;
}

Result<std::vector<std::string>> FtpSession::list_lines(std::string_view verb, std::string_view directory) {
  // An empty directory sends no argument, which lists the server's current directory.
  std::optional<std::string_view> argument;
  if (!directory.empty()) argument = directory;
  auto data = open_data(verb, argument);
  if (!data) return make_error(data.error());
  auto bytes = read_to_end(*data);
  if (!bytes) return make_error(bytes.error());
  // The reply is checked before the lines are used, because a cut-off data connection can look
  // like a normal end.
  if (auto done = finish_transfer(); !done) return make_error(done.error());
  std::vector<std::string> lines;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

Result<void> FtpSession::put(std::string_view verb, std::string_view path, std::string_view data) {
  auto stream = open_data(verb, path);
  if (!stream) return make_error(stream.error());
  if (auto written = stream->write_all(data); !written) return written;
  // The server confirms after it sees the end of the data, so waiting for the reply first would
  // stall.
  stream->finish_writing();
  return finish_transfer();
}

void FtpSession::quit() {
  if (!control_.is_open()) return;
  (void)expect("QUIT", std::nullopt, {221});
  control_.close_gracefully();
}

void close_ftp_session(FtpSession session) { session.quit(); }

// Returns a session logged in and in binary mode. On an early return the local session's
// destructor closes the socket, without QUIT.
Result<FtpSession> open_ftp_session(const FtpResource& resource) {
  std::string address = address_text(resource.host, resource.port);
  FtpSession session;
  session.host_ = resource.host;
  session.kind_ = resource.protocol == "ftps" ? FtpSession::Kind::Secure : FtpSession::Kind::Plain;

  auto connection_failed = [&](const std::string& error) {
    return make_error(fmt::format("FTP connection to {}: {}", address, error));
  };
  auto addresses = resolve_tcp(resource.host, resource.port);
  if (!addresses) return connection_failed("Connection error: " + addresses.error());
  std::string last_error = "Connection error: no address found";
  // The first address that accepts wins; if none does, the last failure is reported.
  for (const SocketAddress& candidate : *addresses) {
    auto fd = connect_tcp(candidate, std::nullopt);
    if (fd) {
      session.control_ = FtpStream(SocketHandle(*fd));
      break;
    }
    last_error = "Connection error: " + fd.error();
  }
  if (!session.control_.is_open()) return connection_failed(last_error);
  auto greeting = session.read_reply();
  if (!greeting) return connection_failed(greeting.error());
  if (greeting->code != 220) return connection_failed(invalid_response(*greeting));

  if (session.secure()) {
    auto secure_failed = [&](const std::string& error) {
      return make_error(fmt::format("FTPS (AUTH TLS) with {}: {}", address, error));
    };
    auto auth = session.expect("AUTH", "TLS", {234});
    if (!auth) return secure_failed(auth.error());
    // Bytes already buffered here came in clear text; kept, they would later be read as if they
    // had arrived under TLS.
    if (!session.pending_.empty()) return secure_failed("Response contains an invalid syntax");
    session.tls_ = make_ftp_tls_context();
    if (!session.tls_) return secure_failed("Secure error: " + tls_error_text());
    if (auto tls = session.control_.start_tls(session.tls_.get(), resource.host, nullptr, false); !tls)
      return secure_failed(tls.error());
    // PBSZ has to come before PROT. PROT P makes the server encrypt data connections, which
    // open_data relies on when it starts TLS on them.
    if (auto pbsz = session.expect("PBSZ", "0", {200}); !pbsz) return secure_failed(pbsz.error());
    if (auto prot = session.expect("PROT", "P", {200}); !prot) return secure_failed(prot.error());
  }

  std::string label(session.label());
  // Login comes after AUTH, so an ftps password travels encrypted. 230 here means the user needs
  // no password; 331 asks for one, and a missing password is sent empty.
  auto user = session.expect("USER", resource.user, {230, 331});
  if (!user) return make_error(fmt::format("{} login: {}", label, user.error()));
  if (user->code == 331) {
    auto pass = session.expect("PASS", resource.password.value_or(""), {230});
    if (!pass) return make_error(fmt::format("{} login: {}", label, pass.error()));
  }
  // Binary type stops the server from converting line ends, which would change file bytes and
  // sizes.
  if (auto type = session.expect("TYPE", "I", {200}); !type)
    return make_error(fmt::format("{} TYPE I: {}", label, type.error()));
  return session;
}

}  // namespace velmora::connectors
