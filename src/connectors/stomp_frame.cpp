/*
 * Converts between STOMP frames and bytes, and draws messages, error texts and destinations from
 * them. Outgoing frames are composed in one pass, and a header value the version cannot carry
 * stops the whole frame. Incoming bytes collect in the decoder's pending buffer, where next finds
 * the end of the head, then the end of the body, and only then parses the frame and drops its
 * bytes. A frame that is still incomplete leaves its bytes in place, so the caller feeds more and
 * asks again. The version passed to next decides how header values are unescaped.
 */
#include "connectors/stomp_frame.h"

#include <fmt/format.h>

#include "base/numbers.h"
#include "base/text.h"
#include "base/wall_clock.h"

namespace velmora::connectors {
namespace {

std::string_view stomp_version_text(StompVersion v) {
  switch (v) {
    case StompVersion::v1_0:
      return "1.0";
    case StompVersion::v1_1:
      return "1.1";
    case StompVersion::v1_2:
      return "1.2";
  }
  return "1.0";
}

// The first max_chars characters (code points) of the text.
std::string first_stomp_chars(std::string_view s, std::size_t max_chars) {
  // next_scalar moves pos past one whole code point, so the cut does not fall inside a multi-byte
  // character.
  std::size_t pos = 0, n = 0;
  while (pos < s.size() && n < max_chars) {
    (void)text::next_scalar(s, pos);
    ++n;
  }
  return std::string(s.substr(0, pos));
}

// Strips one carriage return at most. A line of "\r" alone becomes empty, which is how a blank
// line ending in CR LF still closes the head.
std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::optional<std::size_t> stomp_content_length(std::string_view head) {
  // Starting at the first line feed leaves out the command line. The first content-length line
  // decides; one that does not parse gives nullopt, and next then ends the body at a NUL.
  std::size_t pos = head.find('\n');
  while (pos != std::string_view::npos && pos < head.size()) {
    const std::size_t end = head.find('\n', pos + 1);
    std::string_view line = without_cr(head.substr(pos + 1, end == std::string_view::npos ? end : end - pos - 1));
    if (line.substr(0, 15) == "content-length:") {
      auto n = numbers::parse_u64(text::trim(line.substr(15)));
      if (!n) return std::nullopt;
      return static_cast<std::size_t>(*n);
    }
    pos = end;
  }
  return std::nullopt;
}

// Expects the head without its closing line feed. The first line becomes the command. Each later
// line is split at its first colon, so "a:b:c" gives the name "a" and the value "b:c"; a line
// without a colon is passed over.
StompFrame stomp_frame_of(std::string_view head, std::string_view body, StompVersion version) {
  StompFrame frame;
  std::size_t pos = 0;
  bool first = true;
  while (pos <= head.size()) {
    const std::size_t end = head.find('\n', pos);
    std::string_view line = without_cr(head.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (first) {
      frame.command = text::lossy_utf8(line);
      first = false;
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      // The handshake answer is never escaped.
      const StompVersion v = frame.command == "CONNECTED" ? StompVersion::v1_0 : version;
      // Split first, unescaped second: an escaped colon turned back into ':' earlier would move
      // the split.
      frame.headers.emplace_back(text::lossy_utf8(unescape_stomp_header(line.substr(0, colon), v)),
                                 text::lossy_utf8(unescape_stomp_header(line.substr(colon + 1), v)));
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  frame.body = text::lossy_utf8(body);
  return frame;
}

}  // namespace

StompVersion stomp_version_named(std::string_view version_header) {
  const std::string_view v = text::trim(version_header);
  if (v == "1.2") return StompVersion::v1_2;
  if (v == "1.1") return StompVersion::v1_1;
  return StompVersion::v1_0;
}

// Names are compared exactly, case included. The pointer leads into this frame's own headers and
// lasts only as long as they stay unchanged; nullptr means no such header.
const std::string* StompFrame::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return &v;
  return nullptr;
}

Result<std::string> escape_stomp_header(std::string_view name, std::string_view value, StompVersion version) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    // Refusals are settled before anything is appended for the character. A carriage return
    // therefore reaches the escaping branches below only in 1.2.
    const char* refused = nullptr;
    if (c == '\0') {
      refused = "a NUL byte";
    } else if (version == StompVersion::v1_0 && (c == '\n' || c == '\r')) {
      refused = c == '\n' ? "a line feed" : "a carriage return";
    } else if (version == StompVersion::v1_1 && c == '\r') {
      refused = "a carriage return";
    }
    if (refused != nullptr)
      return make_error(fmt::format("the {} header holds {}, which STOMP {} cannot carry", name, refused,
                                    stomp_version_text(version)));
    // With 1.0 the character passes as it is. In the later versions "a:b" is written as a\cb, and
    // a backslash is doubled so that it cannot be read as the start of an escape.
    if (version == StompVersion::v1_0) {
      out += c;
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == ':') {
      out += "\\c";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

// Works in one pass and consumes both characters of a pair. Two backslashes followed by n thus
// give one backslash and the letter n, not a line feed, which separate replacements could produce.
std::string unescape_stomp_header(std::string_view value, StompVersion version) {
  if (version == StompVersion::v1_0 || value.find('\\') == std::string_view::npos) return std::string(value);
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // A backslash at the very end has no partner and is kept.
    if (c != '\\' || i + 1 == value.size()) {
      out += c;
      continue;
    }
    const char e = value[i + 1];
    if (e == '\\') {
      out += '\\';
    } else if (e == 'n') {
      out += '\n';
    } else if (e == 'c') {
      out += ':';
    } else if (e == 'r' && version == StompVersion::v1_2) {
      out += '\r';
    } else {
      // Not an escape this version knows: kept as it came.
      out += c;
      out += e;
    }
    ++i;
  }
  return out;
}

// Adds no content-length of its own. A caller whose body may hold NUL bytes has to pass that
// header, since a reader such as StompFrameDecoder otherwise ends the body at the first NUL.
Result<std::string> compose_stomp_frame(std::string_view command,
                                        const std::vector<std::pair<std::string, std::string>>& headers,
                                        std::string_view body, StompVersion version) {
  std::string out(command);
  out += '\n';
  for (const auto& [name, value] : headers) {
    auto escaped = escape_stomp_header(name, value, version);
    if (!escaped) return std::move(escaped).take_error();
    out += name;
    out += ':';
    out += *escaped;
    out += '\n';
  }
  // The blank line is written even without headers or body, because it marks the end of the head.
  out += '\n';
  out.append(body.data(), body.size());
  // Appended as a character; an empty string literal would add nothing.
  out += '\0';
  return out;
}

Result<std::optional<StompFrame>> StompFrameDecoder::next(StompVersion version) {
  // End-of-line bytes and empty frames between frames are no frames.
  for (;;) {
    const std::size_t skip = pending_.find_first_not_of("\r\n");
    pending_.erase(0, skip == std::string::npos ? pending_.size() : skip);
    if (pending_.empty() || pending_.front() != '\0') break;
    // Drops the NUL of an empty frame and goes round again for line ends behind it.
    // "\n\0\nMESSAGE" takes two passes to reach the M.
    pending_.erase(0, 1);
  }
  if (pending_.empty()) return std::optional<StompFrame>();
  const auto too_large = [this] {
    return make_error(fmt::format("STOMP read error: frame larger than {} bytes", max_));
  };

  // The head ends at the first empty line; a NUL before it ends a frame without a body.
  const std::size_t first_nul = pending_.find('\0');
  std::size_t body_start = std::string::npos;
  std::size_t head_end = std::string::npos;
  // Walks the head line by line. For "MESSAGE\na:b\n\nhi\0" pos goes 0, 8, 12; the line at 12 is
  // empty, so head_end is 12 and body_start is 13. The NUL at 15 then ends the body, and 16 bytes
  // are consumed.
  for (std::size_t pos = 0;;) {
    const std::size_t nl = pending_.find('\n', pos);
    // A NUL counts here only when it precedes the next line feed. One inside the body lies behind
    // the blank line, where the loop has already stopped.
    if (first_nul != std::string::npos && (nl == std::string::npos || first_nul < nl)) {
      head_end = first_nul;
      break;
    }
    if (nl == std::string::npos) break;
    if (pos > 0 && without_cr(std::string_view(pending_).substr(pos, nl - pos)).empty()) {
      head_end = pos;
      body_start = nl + 1;
      break;
    }
    pos = nl + 1;
  }
  if (head_end == std::string::npos) {
    if (pending_.size() > max_) return too_large();
    return std::optional<StompFrame>();
  }
  const std::string_view head = std::string_view(pending_).substr(0, head_end);
  // The head's own last line feed is not part of a header.
  const std::string_view head_lines = head.empty() || head.back() != '\n' ? head : head.substr(0, head.size() - 1);
  std::size_t body_end = 0, consumed = 0;
  if (body_start == std::string::npos) {
    body_start = body_end = first_nul;
    consumed = first_nul + 1;
  } else if (auto length = stomp_content_length(head_lines)) {
    // The length is compared with max_ first so that the subtraction cannot wrap. Adding
    // body_start to a huge length could overflow and slip under the limit. With a limit of 100 and
    // a length of 90, a body may start at 10 but not at 11.
    if (*length > max_ || body_start > max_ - *length) return too_large();
    // The extra byte is the closing NUL. A body of 5 bytes starting at 20 needs 26 pending bytes,
    // with the NUL at index 25.
    if (pending_.size() < body_start + *length + 1) return std::optional<StompFrame>();
    if (pending_[body_start + *length] != '\0')
      return make_error("STOMP read error: frame body longer than its content-length");
    body_end = body_start + *length;
    consumed = body_end + 1;
  } else {
    const std::size_t nul = pending_.find('\0', body_start);
    if (nul == std::string::npos) {
      if (pending_.size() > max_) return too_large();
      return std::optional<StompFrame>();
    }
    body_end = nul;
    consumed = nul + 1;
  }
  if (body_end > max_) return too_large();
  // Parsed before the erase, because the head and body are views into pending_. The frame holds
  // its own strings.
  StompFrame frame = stomp_frame_of(head_lines, std::string_view(pending_).substr(body_start, body_end - body_start), version);
  pending_.erase(0, consumed);
  return std::optional<StompFrame>(std::move(frame));
}

// Line ends waiting between frames do not count as a begun frame.
bool StompFrameDecoder::mid_frame() const { return pending_.find_first_not_of("\r\n") != std::string::npos; }

std::string format_stomp_error(const StompFrame& frame) {
  const std::string* header = frame.header("message");
  const std::string_view message = header != nullptr ? text::trim(*header) : std::string_view();
  const std::string_view body = text::trim(frame.body);
  std::string result;
  if (!message.empty()) {
    // A body that only repeats the message header is given once. "denied" with the body "no
    // rights" becomes "denied — no rights"; when both are empty, the command stands in.
    result = body.empty() || body == message ? std::string(message) : fmt::format("{} — {}", message, body);
  } else {
    result = !body.empty() ? std::string(body) : frame.command;
  }
  return first_stomp_chars(result, 300);
}

StompMessage parse_stomp_message_frame(const StompFrame& frame, std::string_view fallback_destination) {
  StompMessage m;
  for (const auto& [name, value] : frame.headers) m.headers[std::string(text::trim(name))] = std::string(text::trim(value));
  auto id = m.headers.find("message-id");
  // Only an absent header brings in the substitute; one that is present but empty stays empty.
  m.message_id = id != m.headers.end() ? id->second : fmt::format("msg-{}", wall_clock::unix_time_ms());
  auto dest = m.headers.find("destination");
  m.destination = dest != m.headers.end() ? dest->second : std::string(fallback_destination);
  m.body = frame.body;
  m.received_at = wall_clock::rfc3339_utc_now();
  return m;
}

std::string build_stomp_destination(std::string_view name, std::string_view destination_type) {
  // The empty check guards front(). An empty name gives just the prefix.
  if (!name.empty() && name.front() == '/') return std::string(name);
  return fmt::format("{}{}", destination_type == "topic" ? "/topic/" : "/queue/", name);
}

}  // namespace velmora::connectors
