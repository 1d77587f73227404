#pragma once
// One text file read line by line, shared by the delimited, text-line and JSON Lines
// readers. UTF-8 and the single-byte encodings stream through a small buffer, so memory
// does not grow with the file; any other encoding is read and decoded whole, then split.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "formats/text_decoding.h"

namespace velmora::formats {

class LineSource {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  LineSource(const LineSource&) = delete;
  LineSource& operator=(const LineSource&) = delete;
  LineSource(LineSource&& other) noexcept;
  LineSource& operator=(LineSource&& other) = delete;
  ~LineSource();

  // Lines read so far in streaming mode (the first line is 1); decoded mode does not count.
  std::uint64_t lines_read() const { return lines_read_; }
  bool streaming() const { return fd_ >= 0; }

 private:
  friend Result<LineSource> open_line_source(const std::string& path, std::string_view encoding);
  friend Result<bool> next_line(LineSource& source, std::string& line);
  LineSource() = default;

  Result<bool> next_streaming_line(std::string& line);
  bool next_decoded_line(std::string& line);
  Result<bool> fill();

  // Streaming mode.
  int fd_ = -1;
  bool utf8_ = true;
  SingleByteCharset charset_ = SingleByteCharset::Latin1;
  std::string buffer_;
  std::size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  std::size_t end_ = 0;
  bool eof_ = false;
  std::uint64_t lines_read_ = 0;

  // Decoded mode.
  std::string text_;
  std::size_t next_ = 0;
};

// Fails with "Cannot open '{}': {}", and in decoded mode with "Read error on '{}': {}" or
// the decoder's failure (an unsupported encoding among them).
Result<LineSource> open_line_source(const std::string& path, std::string_view encoding);

// The next line into `line`, without its line end: true, or false at the end of the file.
// Streaming: every trailing CR and LF removed, a UTF-8 byte-order mark dropped from line 1,
// single-byte text converted, UTF-8 validated ("line {} is not valid UTF-8: choose the right
// encoding in the panel"); read failures give "Read error: {}". Decoded: the text split at
// LF with one CR before it removed.
Result<bool> next_line(LineSource& source, std::string& line);

// Reads a whole file: "{prefix}'{path}': {os error}" on failure.
Result<std::string> read_whole_file(const std::string& path, std::string_view failure_prefix);

}  // namespace velmora::formats
