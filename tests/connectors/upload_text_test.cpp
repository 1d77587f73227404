/*
 * Checks how text is encoded for an upload, including the byte-order mark and characters the
 * charset lacks. Warnings are read back from the shared event bus, so the test notes a sequence
 * number first and looks only at later node logs. Errors handed in must come out unchanged.
 */
#include <gtest/gtest.h>

#include "connectors/remote_upload.h"
#include "monitor/event_bus.h"

namespace velmora::connectors {
namespace {

std::vector<monitor::NodeLog> logs_since(std::uint64_t after_seq) {
  std::vector<monitor::NodeLog> out;
  for (auto& entry : monitor::event_bus().entries_after(after_seq))
    if (auto* log = std::get_if<monitor::NodeLog>(&entry.event)) out.push_back(*log);
  return out;
}

TEST(EncodeUploadText, ByteOrderMarkForUtf16AndOneWarningForReplacedCharacters) {
  monitor::NodeEventSource source{"run", "lane", "sink1", "FTP sink"};
  // The next number minus one is the last one used, so the very next entry is already included.
  std::uint64_t before = monitor::event_bus().next_seq() - 1;

  auto utf16 = encode_upload_text(std::string("hé"), "UTF_16LE", source);
  ASSERT_TRUE(utf16.ok()) << utf16.error();
  // Two mark bytes, then each character low byte first; the length 6 keeps the zero bytes.
  EXPECT_EQ(*utf16, std::string("\xFF\xFEh\0\xE9\0", 6));
  auto utf8 = encode_upload_text(std::string("hé"), "", source);
  ASSERT_TRUE(utf8.ok());
  EXPECT_EQ(*utf8, "hé");
  EXPECT_TRUE(logs_since(before).empty());

  auto ascii = encode_upload_text(std::string("café crème"), "ascii", source);
  ASSERT_TRUE(ascii.ok());
  EXPECT_EQ(*ascii, "caf? cr?me");
  auto logs = logs_since(before);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, "warn");
  EXPECT_EQ(logs[0].target, "panel");
  EXPECT_EQ(logs[0].node_label, "FTP sink");
  EXPECT_EQ(logs[0].message, "2 character(s) cannot be written in ascii and were replaced with '?'");

  auto failed = encode_upload_text(make_error("serialisation failed"), "utf-8", source);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "serialisation failed");
  EXPECT_FALSE(encode_upload_text(std::string("x"), "ebcdic", source).ok());
  EXPECT_EQ(default_content_mode(), "rows");
}

}  // namespace
}  // namespace velmora::connectors
