// STOMP frames: header escaping per version and the values refused, frames cut out of a byte
// stream (heart-beats, content-length bodies holding NUL bytes, split and joined reads, size
// limits), ERROR texts, received messages, destinations and the broker settings.
#include "connectors/stomp_frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/secrets.h"
#include "base/wall_clock.h"
#include "connectors/stomp_connection.h"

namespace velmora::connectors {
namespace {

using ::testing::HasSubstr;
using V = StompVersion;

// A string literal's own terminator is not copied into a std::string, so the NUL that ends a STOMP
// frame is appended as a counted one-character string.
std::string nul_terminated(std::string text) { return text + std::string(1, '\0'); }

TEST(StompHeaderEscaping, EscapedOrRefusedPerVersion) {
  struct Case {
    std::string value;
    V version;
    std::string written;  // empty with `refused`
    // Tail of the expected error, joined to the text that names the header; empty means that
    // escaping must succeed.
    std::string refused;
  } cases[] = {
      {"plain/value", V::v1_0, "plain/value", ""},
      {"a:b\\c", V::v1_0, "a:b\\c", ""},
      {"a\nb", V::v1_0, "", "a line feed, which STOMP 1.0"},
      {"a\rb", V::v1_0, "", "a carriage return, which STOMP 1.0"},
      {"a:b\\c\nd", V::v1_1, "a\\cb\\\\c\\nd", ""},
      {"a\rb", V::v1_1, "", "a carriage return, which STOMP 1.1"},
      {"a\r\nb:", V::v1_2, "a\\r\\nb\\c", ""},
      {std::string("a\0b", 3), V::v1_2, "", "a NUL byte, which STOMP 1.2"},
      {"ünïcode", V::v1_2, "ünïcode", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = escape_stomp_header("correlation-id", c.value, c.version);
    if (c.refused.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.written);
      EXPECT_EQ(unescape_stomp_header(*r, c.version), c.value);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error(), HasSubstr("the correlation-id header holds " + c.refused));
    }
  }
  // An escape a version does not know is kept as it came.
  EXPECT_EQ(unescape_stomp_header("a\\tb\\r", V::v1_1), "a\\tb\\r");
  // 1.0 has no escapes, so even \c, which 1.1 reads as a colon, stays two characters.
  EXPECT_EQ(unescape_stomp_header("a\\cb", V::v1_0), "a\\cb");
}

TEST(StompFrameComposer, FrameBytesAndRefusal) {
  auto send = compose_stomp_frame("SEND", {{"destination", "/queue/q:1"}, {"content-length", "3"}},
                                  std::string("a\0b", 3), V::v1_2);
  ASSERT_TRUE(send.ok());
  // The explicit length 4 keeps both NULs: the one inside the three-byte body and the one that
  // ends the frame. Without it the literal would stop after the "a".
  EXPECT_EQ(*send, "SEND\ndestination:/queue/q\\c1\ncontent-length:3\n\n" + std::string("a\0b\0", 4));
  // A row value can never add a header of its own.
  auto injected = compose_stomp_frame("SEND", {{"correlation-id", "x\nreceipt:evil"}}, "", V::v1_0);
  // 1.0 cannot escape the line feed, so composing the whole frame fails instead of writing a
  // second header line.
  EXPECT_FALSE(injected.ok());
  auto escaped = compose_stomp_frame("SEND", {{"correlation-id", "x\nreceipt:evil"}}, "", V::v1_2);
  ASSERT_TRUE(escaped.ok());
  // In 1.2 the line feed is written as a backslash and an n, so `receipt` stays part of the
  // correlation-id value.
  EXPECT_EQ(*escaped, nul_terminated("SEND\ncorrelation-id:x\\nreceipt\\cevil\n\n"));
}

// Every frame the decoder gives for the bytes, fed in pieces of `step` bytes.
std::vector<StompFrame> decode_all(const std::string& bytes, std::size_t step, V version = V::v1_2,
                                   std::string* error = nullptr, std::size_t limit = kMaxStompFrameBytes) {
  // One decoder lives through the whole loop, because a frame cut by a piece boundary needs the
  // bytes of earlier feeds.
  StompFrameDecoder decoder(limit);
  std::vector<StompFrame> frames;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    decoder.feed(std::string_view(bytes).substr(at, step));
    // One piece may complete several frames, so next() is called until it gives an empty optional,
    // which asks for more bytes.
    for (;;) {
      auto next = decoder.next(version);
      if (!next) {
        // A read error ends the decoding; the frames cut out before it are still returned, so
        // callers that care must look at both.
        if (error) *error = next.error();
        return frames;
      }
      if (!*next) break;
      frames.push_back(std::move(**next));
    }
  }
  return frames;
}

TEST(StompFrameDecoder, FramesOutOfTheStream) {
  // The leading line breaks are heart-beats. The content-length of 5 covers "a", NUL, "b", line
  // feed and NUL; the sixth byte is the NUL that ends the frame, and the seventh is another
  // heart-beat before ERROR.
  const std::string message = "\n\r\nMESSAGE\r\ncontent-length:5\nmessage-id:ID\\cm\\c1\n\n" +
                              std::string("a\0b\n\0\0\n", 7) + nul_terminated("ERROR\nmessage:bad\n\nno length\nline two") +
                              nul_terminated("RECEIPT\nreceipt-id:r1\n\n");
  // The same three frames must come out whether the bytes arrive at once, singly or in sevens,
  // where the cuts fall inside headers and bodies.
  for (std::size_t step : {message.size(), std::size_t{1}, std::size_t{7}}) {
    SCOPED_TRACE(step);
    auto frames = decode_all(message, step);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].command, "MESSAGE");
    EXPECT_EQ(frames[0].body, std::string("a\0b\n\0", 5));
    ASSERT_NE(frames[0].header("message-id"), nullptr);
    EXPECT_EQ(*frames[0].header("message-id"), "ID:m:1");
    EXPECT_EQ(frames[1].command, "ERROR");
    // Without a content-length the body runs up to the first NUL, line breaks included.
    EXPECT_EQ(frames[1].body, "no length\nline two");
    EXPECT_EQ(frames[2].command, "RECEIPT");
    EXPECT_EQ(*frames[2].header("receipt-id"), "r1");
  }

  // Heart-beats and empty frames alone are no frame; a frame may end without a blank line.
  EXPECT_TRUE(decode_all(std::string("\n\n\0\r\n", 5), 1).empty());
  auto bare = decode_all(nul_terminated("DISCONNECT\n"), 3);
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].command, "DISCONNECT");
  EXPECT_TRUE(bare[0].body.empty());

  // The handshake answer is never unescaped; 1.0 frames neither. Invalid UTF-8 becomes U+FFFD.
  auto connected = decode_all(nul_terminated("CONNECTED\nsession:a\\cb\n\n"), 64);
  // The decoder was given 1.2 here, which would turn \c into a colon, so it is the CONNECTED
  // command that keeps the value as it came.
  EXPECT_EQ(*connected[0].header("session"), "a\\cb");
  auto old = decode_all(nul_terminated("MESSAGE\nmessage-id:a\\cb\n\n\xff"), 64, V::v1_0);
  EXPECT_EQ(*old[0].header("message-id"), "a\\cb");
  EXPECT_EQ(old[0].body, "\xEF\xBF\xBD");
}

// Each row must end in the given error and yield no frame. The length 18446744073709551615 is the
// largest 64-bit value, so adding anything to it in 64 bits would wrap to a small number; it must
// still count as too large. In the last row the byte after the two announced ones is "c" where the
// ending NUL has to stand.
TEST(StompFrameDecoder, BoundsWhatItHolds) {
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      // A frame that never ends, with and without a head end.
      {"MESSAGE\n\n" + std::string(200, 'x'), "STOMP read error: frame larger than 100 bytes"},
      {"MESSAGE\n" + std::string(200, 'x'), "STOMP read error: frame larger than 100 bytes"},
      // A content-length past the limit is refused before its body arrives.
      {"MESSAGE\ncontent-length:1000000\n\nabc", "STOMP read error: frame larger than 100 bytes"},
      {"MESSAGE\ncontent-length:18446744073709551615\n\nabc", "STOMP read error: frame larger than 100 bytes"},
      {nul_terminated("MESSAGE\ncontent-length:2\n\nabc"), "STOMP read error: frame body longer than its content-length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    std::string error;
    auto frames = decode_all(c.bytes, 16, V::v1_2, &error, 100);
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(error, c.error);
  }
  // Up to the limit is fine.
  std::string error;
  // The head takes 9 bytes and the body 91, which makes exactly 100; the ending NUL is byte 101
  // and does not count against the limit.
  auto frames = decode_all(nul_terminated("MESSAGE\n\n" + std::string(91, 'x')), 16, V::v1_2, &error, 100);
  EXPECT_EQ(frames.size(), 1u);
  EXPECT_EQ(error, "");
}

// Takes a frame without its ending NUL and expects exactly one out of it. EXPECT_EQ does not stop
// the function, so an empty result is answered with a blank frame and not indexed.
StompFrame frame_of(std::string text) {
  auto frames = decode_all(nul_terminated(std::move(text)), 4096);
  EXPECT_EQ(frames.size(), 1u);
  return frames.empty() ? StompFrame{} : frames[0];
}

// The message header and the body are trimmed and joined with a dash, equal texts appear once, and
// with neither present the command name is the text. Header names match by exact case, so
// `Message` is not found.
TEST(StompErrorText, MessageAndBody) {
  struct Case {
    std::string frame;
    std::string text;
  } cases[] = {
      {"ERROR\nmessage: M \n\n B \n", "M — B"},
      {"ERROR\nmessage:same\n\nsame\n", "same"},
      {"ERROR\nmessage:only\n\n", "only"},
      {"ERROR\ncontent-type:text/plain\n\n\n body only \n", "body only"},
      {"ERROR\n\n", "ERROR"},
      {"ERROR\r\nMessage:not the header\r\n\r\n", "ERROR"},
      {"RECEIPT\nreceipt-id:1\n\n", "RECEIPT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    EXPECT_EQ(format_stomp_error(frame_of(c.frame)), c.text);
  }
  // Cut to 300 characters, not bytes.
  std::string long_body;
  // Each "é" takes two bytes in UTF-8, so the body is 400 characters in 800 bytes and the expected
  // 300 characters are its first 600 bytes.
  for (int i = 0; i < 400; ++i) long_body += "é";
  EXPECT_EQ(format_stomp_error(frame_of("ERROR\n\n" + long_body)), long_body.substr(0, 600));
}

TEST(StompMessageFrame, HeadersBodyAndStandIns) {
  // A frame without a message-id gets one made of "msg-" and the current time in milliseconds; the
  // clock is read before and after parsing so that the number can be checked as a range.
  const std::uint64_t before = wall_clock::unix_time_ms();
  StompMessage m = parse_stomp_message_frame(frame_of("MESSAGE\n k : v1 \nk:v2\nx:a:b\n\nline 1\n\nline 3\n"), "/queue/fallback");
  const std::uint64_t after = wall_clock::unix_time_ms();
  EXPECT_EQ(m.destination, "/queue/fallback");
  ASSERT_TRUE(m.message_id.starts_with("msg-"));
  const std::uint64_t ms = std::stoull(m.message_id.substr(4));
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  // The body arrives whole, line breaks and empty lines included.
  EXPECT_EQ(m.body, "line 1\n\nline 3\n");
  // Names and values lose the blanks around them, the later `k` replaces the earlier one, and a
  // line splits at its first colon, so `x` keeps "a:b".
  EXPECT_EQ(m.headers, (std::map<std::string, std::string>{{"k", "v2"}, {"x", "a:b"}}));
  // The fraction may be missing or have 3, 6 or 9 digits, and UTC is written as +00:00, not Z.
  EXPECT_THAT(m.received_at, testing::MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{3}|\.[0-9]{6}|\.[0-9]{9})?\+00:00)"));

  StompMessage full = parse_stomp_message_frame(frame_of("MESSAGE\ndestination:/topic/t\nmessage-id:ID:1\n\n{}"), "/queue/x");
  EXPECT_EQ(full.destination, "/topic/t");
  EXPECT_EQ(full.message_id, "ID:1");
  EXPECT_EQ(full.body, "{}");
}

// A name that starts with a slash is taken as it is, whatever the type. Otherwise the exact word
// "topic" selects /topic/, and the other types tried, "Topic" and the empty one among them, give
// /queue/.
TEST(StompDestination, NameAndType) {
  struct Case {
    std::string name, type, destination;
  } cases[] = {
      {"orders", "queue", "/queue/orders"}, {"orders", "topic", "/topic/orders"},
      {"orders", "Topic", "/queue/orders"}, {"orders", "", "/queue/orders"},
      {"/topic/x", "queue", "/topic/x"},    {"/queue/y", "topic", "/queue/y"},
      {"", "topic", "/topic/"},             {"", "queue", "/queue/"},
  };
  for (const Case& c : cases) EXPECT_EQ(build_stomp_destination(c.name, c.type), c.destination) << c.name << "/" << c.type;
}

// The `resource` member is added only when given, since its mere presence decides which source the
// reader uses.
StompResource resource_from(const char* props, const char* resource = nullptr) {
  json::Json envelope{{"props", json::Json::parse(props)}};
  if (resource) envelope["resource"] = json::Json::parse(resource);
  auto spec = plan::read_node_spec(envelope);
  EXPECT_TRUE(spec.ok());
  return read_stomp_resource(*spec);
}

// A port may be text with a plus sign, and text that is no number gives 61613. The number 70000 is
// cut to 16 bits: 70000 - 65536 = 4464. With a resource present the props are not consulted, so
// "from-props" is ignored and the host falls back to localhost.
TEST(StompResourceReader, PropsOrResourceWithDefaults) {
  struct Case {
    const char* props;
    const char* resource;
    std::string host;
    std::uint16_t port;
    std::string username, password, vhost;
  } cases[] = {
      // No user configured: none (CONNECT then carries no login).
      {R"({})", nullptr, "localhost", 61613, "", "", "/"},
      {R"({"host":" b ","port":"+61614","username":"u","user":"ignored","vhost":"v"})", nullptr, "b", 61614, "u", "", "v"},
      {R"({"port":"letters","user":"ignored"})", nullptr, "localhost", 61613, "", "", "/"},
      {R"({"port":70000})", nullptr, "localhost", 4464, "", "", "/"},
      // A resource object is the only source; its `user` stands in for an empty `username`.
      {R"({"host":"from-props"})", R"({"username":"","user":"ru","port":"61615"})", "localhost", 61615, "ru", "", "/"},
      {R"({})", R"({"username":"a","user":"b","host":"h","vhost":"vh"})", "h", 61613, "a", "", "vh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.props);
    StompResource r = resource_from(c.props, c.resource);
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.port, c.port);
    EXPECT_EQ(r.username, c.username);
    EXPECT_EQ(r.password, c.password);
    EXPECT_EQ(r.vhost, c.vhost);
  }
  EXPECT_EQ(resource_from(R"({"password":"stomp-prop-secret"})").password, "stomp-prop-secret");
  // Masking works on passwords that were read before, so this check must follow the read above.
  // The two passwords differ, so one source cannot pass on the strength of the other.
  EXPECT_EQ(secrets::mask_secrets("x stomp-prop-secret"), "x ***");
  EXPECT_EQ(resource_from(R"({})", R"({"password":"stomp-res-secret"})").password, "stomp-res-secret");
  EXPECT_EQ(secrets::mask_secrets("stomp-res-secret"), "***");
}

}  // namespace
}  // namespace velmora::connectors
