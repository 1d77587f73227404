#include "formats/line_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/read_limits.h"
#include "base/text.h"
#include "formats/text_encoding.h"

namespace velmora::formats {

namespace {

std::string os_error(int err) { return std::strerror(err); }

// text::skip_ascii over a buffer of many lines: 64 bytes a test while they are all ASCII,
// which is the whole buffer for most text.
const char* skip_ascii_blocks(const char* p, const char* end) {
#if defined(__SSE2__)
  auto load = [](const char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  for (; end - p >= 64; p += 64) {
    const __m128i any = _mm_or_si128(_mm_or_si128(load(p), load(p + 16)), _mm_or_si128(load(p + 32), load(p + 48)));
    if (_mm_movemask_epi8(any) != 0) break;
  }
#endif
  return text::skip_ascii(p, end);
}

bool is_streaming_name(std::string_view n) {
  return n.empty() || n == "utf8" || n == "utf-8" || is_single_byte_encoding(n);
}

int open_for_reading(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// "{prefix}'{path}': {reason}" for a path that cannot be opened.
Error open_failure(std::string_view prefix, const std::string& path, int err) {
  if (path_holds_nul(path)) {
    return make_error(std::string(prefix) + "'" + printable_path(path) + "': " + std::string(kPathHoldsNul));
  }
  return make_error(std::string(prefix) + "'" + path + "': " + os_error(err));
}

}  // namespace

bool path_holds_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

std::string printable_path(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

LineSource::LineSource(LineSource&& other) noexcept
    : fd_(other.fd_),
      utf8_(other.utf8_),
      charset_(other.charset_),
      buffer_(std::move(other.buffer_)),
      begin_(other.begin_),
      end_(other.end_),
      valid_end_(other.valid_end_),
      eof_(other.eof_),
      lines_read_(other.lines_read_),
      max_record_(other.max_record_),
      converted_(std::move(other.converted_)),
      text_(std::move(other.text_)),
      next_(other.next_) {
  other.fd_ = -1;
}

LineSource::~LineSource() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> read_whole_file(const std::string& path, std::string_view failure_prefix) {
  int fd = path_holds_nul(path) ? -1 : open_for_reading(path);
  if (fd < 0) return open_failure(failure_prefix, path, errno);
  const std::uint64_t limit = files::read_limits().max_file_bytes;
  std::string out;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return open_failure(failure_prefix, path, err);
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      return make_error(std::string(failure_prefix) + "'" + path + "': " + files::file_too_large_text(limit));
    }
    out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<LineSource> open_line_source(const std::string& path, std::string_view encoding) {
  std::string name = normalize_encoding_name(encoding);
  LineSource source;
  source.max_record_ = files::read_limits().max_record_bytes;
  if (is_streaming_name(name)) {
    int fd = path_holds_nul(path) ? -1 : open_for_reading(path);
    if (fd < 0) return open_failure("Cannot open ", path, errno);
    source.fd_ = fd;
    if (auto charset = single_byte_charset(name)) {
      source.utf8_ = false;
      source.charset_ = *charset;
    }
    source.buffer_.resize(LineSource::kBufferSize);
    return source;
  }
  // The whole-file read reports its own failures; opening is checked first so an absent
  // file reads the same in both modes.
  int fd = path_holds_nul(path) ? -1 : open_for_reading(path);
  if (fd < 0) return open_failure("Cannot open ", path, errno);
  ::close(fd);
  auto bytes = read_whole_file(path, "Read error on ");
  if (!bytes) return std::move(bytes).take_error();
  auto decoded = decode_text_bytes(*bytes, name);
  if (!decoded) return std::move(decoded).take_error();
  source.text_ = std::move(*decoded);
  return source;
}

Result<bool> LineSource::fill() {
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    valid_end_ -= std::min(valid_end_, begin_);
    begin_ = 0;
  }
  if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
  for (;;) {
    ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error("Read error: " + os_error(errno));
    }
    if (n == 0) eof_ = true;
    end_ += static_cast<std::size_t>(n);
    return n > 0;
  }
}

Result<bool> LineSource::next_streaming_line(std::string_view& line) {
  // A line longer than the buffer grew it; the buffer shrinks back to its size once that line
  // has been used, i.e. at the next read.
  if (begin_ == end_ && buffer_.size() > kBufferSize) {
    buffer_.resize(kBufferSize);
    buffer_.shrink_to_fit();
    begin_ = end_ = valid_end_ = 0;
  }
  // Find the next LF, refilling the buffer while the line is incomplete.
  std::size_t scanned = begin_;
  const char* lf = nullptr;
  for (;;) {
    lf = static_cast<const char*>(std::memchr(buffer_.data() + scanned, '\n', end_ - scanned));
    if (lf || eof_) break;
    // Room for a CR LF after a line of the longest length.
    if (end_ - begin_ > max_record_ + 2) return record_too_long(lines_read_ + 1);
    std::size_t offset = end_ - begin_;
    auto more = fill();
    if (!more) return std::move(more).take_error();
    scanned = offset;
  }
  std::size_t stop = lf ? static_cast<std::size_t>(lf - buffer_.data()) + 1 : end_;
  if (stop == begin_) return false;  // end of file, nothing left
  const std::size_t start = begin_;
  std::string_view bytes(buffer_.data() + begin_, stop - begin_);
  begin_ = stop;
  ++lines_read_;

  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.remove_suffix(1);
  if (lines_read_ == 1 && bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (bytes.size() > max_record_) return record_too_long(lines_read_);

  if (utf8_) {
    if (!known_valid(start, stop) && !text::is_valid_utf8(bytes))
      return make_error("line " + std::to_string(lines_read_) +
                        " is not valid UTF-8: choose the right encoding in the panel");
    // Checked now, the line counts as known: the scan for ASCII resumes after it.
    valid_end_ = std::max(valid_end_, stop);
    line = bytes;
  } else {
    converted_.clear();
    append_single_byte_text(bytes, charset_, converted_);
    line = converted_;
  }
  return true;
}

bool LineSource::known_valid(std::size_t start, std::size_t stop) {
  if (stop <= valid_end_) return true;
  // The buffer from the first line not yet known, up to its first byte that is not ASCII: over
  // most text this is the whole of what was read.
  const char* p = buffer_.data();
  valid_end_ = static_cast<std::size_t>(skip_ascii_blocks(p + std::max(valid_end_, start), p + end_) - p);
  return stop <= valid_end_;
}

Result<bool> LineSource::next_decoded_line(std::string_view& line) {
  if (next_ >= text_.size()) return false;
  std::size_t lf = text_.find('\n', next_);
  std::size_t stop = lf == std::string::npos ? text_.size() : lf;
  std::string_view bytes(text_.data() + next_, stop - next_);
  if (lf != std::string::npos && bytes.ends_with('\r')) bytes.remove_suffix(1);
  ++lines_read_;
  if (bytes.size() > max_record_) return record_too_long(lines_read_);
  line = bytes;
  next_ = lf == std::string::npos ? text_.size() : lf + 1;
  return true;
}

Error LineSource::record_too_long(std::uint64_t line) const {
  return make_error("line " + std::to_string(line) + ": " + files::record_too_long_text(max_record_));
}

Result<bool> next_line_view(LineSource& source, std::string_view& line) {
  if (source.fd_ >= 0) return source.next_streaming_line(line);
  return source.next_decoded_line(line);
}

Result<bool> next_line(LineSource& source, std::string& line) {
  std::string_view view;
  auto got = next_line_view(source, view);
  if (got && *got) line.assign(view);
  return got;
}

}  // namespace velmora::formats
