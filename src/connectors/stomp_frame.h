#pragma once
// STOMP frames as the broker nodes write and read them: composing a frame with its header
// values escaped for the protocol version the broker chose, cutting frames out of the bytes a
// connection delivers (bodies with a content-length may hold NUL bytes), and the readings the
// nodes take from a frame: the text of an ERROR, a received message, a destination.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace velmora::connectors {

// The versions differ in header escaping only: 1.0 has none, 1.1 escapes backslash, line feed
// and colon, 1.2 carriage return as well.
enum class StompVersion { v1_0, v1_1, v1_2 };

// The version a CONNECTED frame names; none or an unknown one is 1.0.
StompVersion stomp_version_named(std::string_view version_header);

// A frame hands its header values over unescaped; texts are UTF-8 with every invalid sequence
// written as U+FFFD.
struct StompFrame {
  std::string command;
  std::vector<std::pair<std::string, std::string>> headers;  // in frame order
  std::string body;

  // The first header of that name.
  const std::string* header(std::string_view name) const;
};

// A header value written for the version. A value that the version cannot carry (a NUL byte
// always, a line break in 1.0, a carriage return in 1.1, any of them in CONNECT which is never
// escaped) is refused: it would end the header or the frame and let the rest pass as
// headers or frames of its own.
Result<std::string> escape_stomp_header(std::string_view name, std::string_view value, StompVersion version);
std::string unescape_stomp_header(std::string_view value, StompVersion version);

// One frame's bytes (command line, header lines, blank line, body, NUL). Headers are escaped
// for the version; CONNECT and CONNECTED are never escaped (pass the version as 1.0).
Result<std::string> compose_stomp_frame(std::string_view command,
                                        const std::vector<std::pair<std::string, std::string>>& headers,
                                        std::string_view body, StompVersion version);

// The largest frame read from a broker. A frame is held whole in memory, so a peer that never
// ends one would otherwise grow the buffer without bound.
inline constexpr std::size_t kMaxStompFrameBytes = 64u << 20;

// Cuts frames out of a byte stream. End-of-line bytes between frames (and heart-beats) are
// skipped. A frame with a content-length header ends after that many body bytes (which must be
// followed by NUL); one without ends at its first NUL.
class StompFrameDecoder {
 public:
  explicit StompFrameDecoder(std::size_t max_frame_bytes = kMaxStompFrameBytes) : max_(max_frame_bytes) {}

  void feed(std::string_view bytes) { pending_.append(bytes.data(), bytes.size()); }
  // The next whole frame, none when more bytes are needed, or the error that makes the stream
  // unreadable (too large, a body longer than its content-length says).
  Result<std::optional<StompFrame>> next(StompVersion version);
  // True when a frame has begun but not ended.
  bool mid_frame() const;

 private:
  std::size_t max_;
  std::string pending_;
};

// The readable text of an ERROR frame (or of a frame that was not the one expected): its
// message header and its body, whichever say something, cut to 300 characters.
std::string format_stomp_error(const StompFrame& frame);

struct StompMessage {
  std::string destination;
  std::string body;
  std::string message_id;
  std::string received_at;
  std::map<std::string, std::string> headers;  // names and values trimmed; a later one replaces
};

// A MESSAGE frame as a message: the subscribed destination stands in for a missing destination
// header, "msg-{epoch ms}" for a missing message-id.
StompMessage parse_stomp_message_frame(const StompFrame& frame, std::string_view fallback_destination);

// A name beginning with '/' as it is; else "/topic/{name}" for the type "topic", "/queue/{name}"
// for any other.
std::string build_stomp_destination(std::string_view name, std::string_view destination_type);

}  // namespace velmora::connectors
