#pragma once
// One text file read line by line, shared by the delimited, text-line and JSON Lines
// readers. UTF-8 and the single-byte encodings stream through a small buffer, so memory
// does not grow with the file; any other encoding is read and decoded whole, then split.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "formats/text_decoding.h"

namespace velmora::formats {

class LineSource {
 public:
  // Large enough that a read brings in over a thousand typical records.
  static constexpr std::size_t kBufferSize = 65536;

  LineSource(const LineSource&) = delete;
  LineSource& operator=(const LineSource&) = delete;
  LineSource(LineSource&& other) noexcept;
  LineSource& operator=(LineSource&& other) = delete;
  ~LineSource();

  // Lines read so far (the first line is 1).
  std::uint64_t lines_read() const { return lines_read_; }
  bool streaming() const { return fd_ >= 0; }
  // The longest record a reader may build from the lines: the process's limit.
  std::uint64_t max_record_bytes() const { return max_record_; }
  // "line {}: the record is longer than {} bytes".
  Error record_too_long(std::uint64_t line) const;

  // The next line as next_line_view gives it, when the buffer already holds all of it and it
  // needs no closer look: streamed UTF-8 past line 1, ended by a LF, within the record limit,
  // in the part of the buffer known to be valid. False (nothing read) otherwise: then
  // next_line_view reads it. Most lines of a file take this way, with no call and no result
  // to unpack.
  bool next_buffered_line(std::string_view& line) {
    if (!utf8_ || fd_ < 0 || lines_read_ == 0) return false;
    const char* const data = buffer_.data();
    const void* lf = std::memchr(data + begin_, '\n', end_ - begin_);
    if (lf == nullptr) return false;
    const std::size_t stop = static_cast<std::size_t>(static_cast<const char*>(lf) - data) + 1;
    if (stop > valid_end_) return false;
    std::size_t size = stop - 1 - begin_;
    while (size > 0 && data[begin_ + size - 1] == '\r') --size;
    if (size > max_record_) return false;
    line = std::string_view(data + begin_, size);
    begin_ = stop;
    ++lines_read_;
    return true;
  }

 private:
  friend Result<LineSource> open_line_source(const std::string& path, std::string_view encoding);
  friend Result<bool> next_line(LineSource& source, std::string& line);
// The same as a view of the source's own bytes, valid until the next read from the source:
// no copy for a line that is looked at and dropped or split into copies of its parts.
Result<bool> next_line_view(LineSource& source, std::string_view& line);
  friend Result<bool> next_line_view(LineSource& source, std::string_view& line);
  LineSource() = default;

  Result<bool> next_streaming_line(std::string_view& line);
  Result<bool> next_decoded_line(std::string_view& line);
  Result<bool> fill();
  // Whether the line in buffer_[start, stop) is known to be valid UTF-8 without a look at each
  // of its bytes: see valid_end_.
  bool known_valid(std::size_t start, std::size_t stop);

  // Streaming mode.
  int fd_ = -1;
  bool utf8_ = true;
  SingleByteCharset charset_ = SingleByteCharset::Latin1;
  std::string buffer_;
  std::size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  std::size_t end_ = 0;
  // Every line that ends by valid_end_ is valid UTF-8: the bytes before it are ASCII or
  // belong to lines already checked. One pass over each buffer of ASCII text takes the place
  // of a check per line.
  std::size_t valid_end_ = 0;
  bool eof_ = false;
  std::uint64_t lines_read_ = 0;
  std::uint64_t max_record_ = 0;
  std::string converted_;  // the last line of a single-byte encoding, as UTF-8

  // Decoded mode.
  std::string text_;
  std::size_t next_ = 0;
};

// A path that holds a NUL byte names no file: the system would read it only up to the NUL
// and open another one. Such paths are refused with kPathHoldsNul where a file would be opened,
// and shown in messages with each NUL written as \0.
inline constexpr std::string_view kPathHoldsNul = "the path holds a NUL character";
bool path_holds_nul(std::string_view path);
std::string printable_path(std::string_view path);

// Fails with "Cannot open '{}': {}", and in decoded mode with "Read error on '{}': {}" or
// the decoder's failure (an unsupported encoding among them).
Result<LineSource> open_line_source(const std::string& path, std::string_view encoding);

// The next line into `line`, without its line end: true, or false at the end of the file.
// Streaming: every trailing CR and LF removed, a UTF-8 byte-order mark dropped from line 1,
// single-byte text converted, UTF-8 validated ("line {} is not valid UTF-8: choose the right
// encoding in the panel"); read failures give "Read error: {}". Decoded: the text split at
// LF with one CR before it removed. A line longer than the record limit fails with
// "line {}: the record is longer than {} bytes", without reading the rest of it.
Result<bool> next_line(LineSource& source, std::string& line);
// The same as a view of the source's own bytes, valid until the next read from the source:
// no copy for a line that is looked at and dropped or split into copies of its parts.
Result<bool> next_line_view(LineSource& source, std::string_view& line);

// Reads a whole file: "{prefix}'{path}': {os error}" on failure, and
// "{prefix}'{path}': the file is larger than {} bytes" past the process's file limit.
Result<std::string> read_whole_file(const std::string& path, std::string_view failure_prefix);

}  // namespace velmora::formats
