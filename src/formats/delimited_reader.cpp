#include "formats/delimited_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text.h"
#include "plan/row_storage_pool.h"
#include "runtime/blocking_pool.h"
#include "runtime/runtime.h"

namespace velmora::formats {

using plan::Row;
using plan::Value;

namespace {

std::string utf8_of(char32_t c) {
  std::string out;
  text::append_utf8(out, c);
  return out;
}

// An ASCII byte that is neither white space nor a control character: a text starting or
// ending with it has nothing to trim there.
inline bool is_visible_ascii(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b > 0x20 && b < 0x7F;
}

// The trimmed text, without a call for the common field that is empty or starts and ends with
// a visible ASCII character.
inline std::string_view trimmed(std::string_view field) {
  if (field.empty() || (is_visible_ascii(field.front()) && is_visible_ascii(field.back()))) return field;
  return text::trim(field);
}

// Blank lines, and comment lines when a comment character is set, carry no record.
bool is_skipped_line(std::string_view line, const std::optional<char32_t>& comment) {
  if (!line.empty() && is_visible_ascii(line.front())) return comment && static_cast<unsigned char>(line.front()) == *comment;
  std::string_view rest = text::trim_start(line);
  if (rest.empty()) return true;
  if (!comment) return false;
  std::size_t pos = 0;
  return text::next_scalar(rest, pos) == *comment;
}

// The fields of a line without the quote character, as places in the line: field i runs from
// the end of field i - 1 plus the delimiter's size (0 for the first) to end(i), untrimmed.
// Empty fields are kept, a trailing one too. No text is copied: each field is copied once,
// trimmed, into its row.
class FieldEnds {
 public:
  std::size_t count() const { return count_; }
  const std::size_t* ends() const { return ends_.get(); }
  // Whether the line last split holds nothing but visible ASCII characters and delimiters: its
  // fields then have nothing to trim, and the side that makes rows of them skips the test.
  // Found in the pass that finds the delimiters, on the splitting thread.
  bool clean() const { return clean_; }

  // For any delimiter: false (the ends unfinished) when the line holds the quote.
  bool split(std::string_view line, std::string_view delimiter, std::string_view quote) {
    clean_ = false;
    if (line.find(quote) != std::string_view::npos) return false;
    std::size_t* out = begin(0);
    for (std::size_t at = line.find(delimiter); at != std::string_view::npos;
         at = line.find(delimiter, at + delimiter.size())) {
      if (out == limit_) out = grow(out, 1);
      *out++ = at;
    }
    return finish(out, line.size());
  }

  // The same for a one-byte delimiter and quote, a block of bytes at a time: one pass finds
  // every delimiter and tells whether the line holds the quote, where a search per field and
  // one for the quote would each go over the line again. No byte of a multi-byte UTF-8
  // sequence is ASCII, so bytes compare as characters.
  // The bytes split_bytes looks for. Set once: made for every line, a pattern is a byte
  // stored and read back wider, which stalls the read on each line.
  void set_bytes(char delimiter, char quote) {
    delimiter_ = delimiter;
    quote_ = quote;
    delimiters_ = ByteBlock::pattern(delimiter);
    quotes_ = ByteBlock::pattern(quote);
  }
  bool split_bytes(std::string_view line) {
    const char* const p = line.data();
    const std::size_t n = line.size();
    const char delimiter = delimiter_;
    const char quote = quote_;
    const ByteBlock::Pattern d = delimiters_;
    const ByteBlock::Pattern q = quotes_;
    std::size_t* out = begin(ByteBlock::kWidth);
    std::size_t pos = 0;
    ByteBlock::Mask unclean = 0;  // bytes other than visible ASCII and the delimiter
    for (; pos + ByteBlock::kWidth <= n; pos += ByteBlock::kWidth) {
      const ByteBlock block(p + pos);
      if (block.matches(q) != 0) return false;
      if (static_cast<std::size_t>(limit_ - out) < ByteBlock::kWidth) out = grow(out, ByteBlock::kWidth);
      const ByteBlock::Mask delimiters = block.matches(d);
      unclean |= block.invisible_besides(d);
      for (ByteBlock::Mask found = delimiters; found != 0; found &= found - 1) *out++ = pos + ByteBlock::place(found);
    }
    if (pos < n) {
      if (static_cast<std::size_t>(limit_ - out) < ByteBlock::kWidth) out = grow(out, ByteBlock::kWidth);
      if (n >= ByteBlock::kWidth) {
        // The last block of the line, overlapping the one before: only its new bytes count.
        const std::size_t from = n - ByteBlock::kWidth;
        const ByteBlock block(p + from);
        const unsigned seen = static_cast<unsigned>(pos - from) * ByteBlock::kBitsPerByte;
        if ((block.matches(q) >> seen) != 0) return false;
        const ByteBlock::Mask delimiters = block.matches(d) >> seen;
        unclean |= block.invisible_besides(d) >> seen;
        for (ByteBlock::Mask found = delimiters; found != 0; found &= found - 1) *out++ = pos + ByteBlock::place(found);
      } else {
        for (; pos < n; ++pos) {
          if (p[pos] == quote) return false;
          if (p[pos] == delimiter) {
            *out++ = pos;
          } else if (!is_visible_ascii(p[pos])) {
            unclean = 1;
          }
        }
      }
    }
    clean_ = unclean == 0;
    return finish(out, n);
  }

 private:
  // A block of bytes compared with one byte at once: sixteen with SSE2 (a bit per byte), else
  // eight in a word (the high bit of each byte).
  struct ByteBlock {
#if defined(__SSE2__)
    static constexpr std::size_t kWidth = 16;
    static constexpr std::size_t kBitsPerByte = 1;
    using Mask = unsigned;
    using Pattern = __m128i;
    static Pattern pattern(char c) { return _mm_set1_epi8(c); }
    explicit ByteBlock(const char* p) : bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))) {}
    Mask matches(Pattern c) const { return static_cast<Mask>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, c))); }
    // The bytes other than `c` that are not visible ASCII. Plus 0x5F, the visible bytes (0x21
    // to 0x7E) are the signed bytes -128 to -35, and every other byte is above them.
    Mask invisible_besides(Pattern c) const {
      const __m128i shifted = _mm_add_epi8(bytes, _mm_set1_epi8(0x5F));
      const __m128i invisible = _mm_cmpgt_epi8(shifted, _mm_set1_epi8(-35));
      return static_cast<Mask>(_mm_movemask_epi8(_mm_andnot_si128(_mm_cmpeq_epi8(bytes, c), invisible)));
    }
    static std::size_t place(Mask found) { return static_cast<std::size_t>(std::countr_zero(found)); }
    __m128i bytes;
#else
    static constexpr std::size_t kWidth = 8;
    static constexpr std::size_t kBitsPerByte = 8;
    using Mask = std::uint64_t;
    using Pattern = std::uint64_t;
    static constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    static Pattern pattern(char c) { return 0x0101010101010101ull * static_cast<unsigned char>(c); }
    explicit ByteBlock(const char* p) { std::memcpy(&bytes, p, 8); }
    // Exact: no borrow from one byte into the next.
    Mask matches(Pattern c) const {
      const std::uint64_t x = bytes ^ c;
      return ~(((x & kLow7) + kLow7) | x | kLow7);
    }
    static std::size_t place(Mask found) { return static_cast<std::size_t>(std::countr_zero(found) >> 3); }
    // The high bit of each byte other than `c` that is 0x80 or more, below 0x21 (its low seven
    // bits plus 0x5F stay below 0x80, with no carry into the next byte) or 0x7F.
    Mask invisible_besides(Pattern c) const {
      constexpr std::uint64_t kHigh = 0x8080808080808080ull;
      const std::uint64_t high = bytes & kHigh;
      const std::uint64_t low = ~((bytes & kLow7) + 0x5F5F5F5F5F5F5F5Full) & kHigh;
      return (high | low | matches(pattern(0x7F))) & ~matches(c);
    }
    std::uint64_t bytes;
#endif
  };

  std::size_t* begin(std::size_t room) {
    count_ = 0;
    return capacity_ >= room ? ends_.get() : grow(ends_.get(), room);
  }
  bool finish(std::size_t* out, std::size_t size) {
    if (out == limit_) out = grow(out, 1);
    *out++ = size;
    count_ = static_cast<std::size_t>(out - ends_.get());
    return true;
  }
  // Room for `more` ends after `out`; the new place of `out`. Lines with many fields are rare:
  // the room kept is what the widest line needed.
  [[gnu::noinline]] std::size_t* grow(std::size_t* out, std::size_t more) {
    const std::size_t used = static_cast<std::size_t>(out - ends_.get());
    const std::size_t capacity = std::max({capacity_ * 2, used + more, std::size_t{64}});
    auto bigger = std::make_unique<std::size_t[]>(capacity);
    if (used > 0) std::memcpy(bigger.get(), ends_.get(), used * sizeof(std::size_t));
    ends_ = std::move(bigger);
    capacity_ = capacity;
    limit_ = ends_.get() + capacity;
    return ends_.get() + used;
  }

  ByteBlock::Pattern delimiters_{};
  ByteBlock::Pattern quotes_{};
  char delimiter_ = ',';
  char quote_ = '"';
  std::unique_ptr<std::size_t[]> ends_;
  std::size_t* limit_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t count_ = 0;
  bool clean_ = false;
};

// The fields of one record where they stand: field i runs from the end of field i - 1 plus
// `step` (0 for the first) to ends[i]. The fields of a line split in place (step: the
// delimiter's size) are trimmed as they are taken, unless the line held nothing to trim; the
// values of a parsed record (step 0), already unquoted and trimmed, are taken as they are.
class RecordFields {
 public:
  RecordFields(const char* data, const std::size_t* ends, std::size_t count, std::size_t step, bool trim)
      : data_(data), ends_(ends), count_(count), step_(step), trim_(trim) {}
  std::size_t size() const { return count_; }
  // In order: each field starts after the one before.
  template <class Visit>
  void each(Visit&& visit) const {
    // Read into locals once: the visit writes bytes, which the compiler must otherwise take to
    // change this object, and would read its members again for every field. The trim test is
    // made once too, outside the loops (inside one loop it costs a few instructions a field).
    const char* const data = data_;
    const std::size_t* const ends = ends_;
    const std::size_t count = count_;
    const std::size_t step = step_;
    std::size_t start = 0;
    if (trim_) {
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t stop = ends[i];
        visit(i, trimmed(std::string_view(data + start, stop - start)));
        start = stop + step;
      }
      return;
    }
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t stop = ends[i];
      visit(i, std::string_view(data + start, stop - start));
      start = stop + step;
    }
  }

 private:
  const char* data_;
  const std::size_t* ends_;
  std::size_t count_;
  std::size_t step_;
  bool trim_;
};

// The shape of the records of one width: their schema, and where each value of the record
// goes in it. Without a header every name is generated. With one, a record of the header's
// width uses the header's names; a shorter one leaves the header names it lacks Null; a
// longer one names its extra values by position, and an extra value whose generated name is
// also a header name replaces that column's value.
class RecordShapes {
 public:
  struct Shape {
    plan::RowSchemaPtr schema;
    std::vector<std::size_t> positions;  // per value of the record
    bool in_order = false;               // every value of the record in its own column, none left out
  };

  explicit RecordShapes(std::vector<std::string> header = {})
      : header_(std::move(header)), header_schema_(plan::build_row_schema(header_)) {}

  std::size_t header_width() const { return header_.size(); }

  // Built once per width; a file of ever-new widths keeps a bounded number of them.
  // The shape of the last record is asked for first: most files have one width.
  const Shape& of_width(std::size_t width) {
    if (last_ != nullptr && last_width_ == width) return *last_;
    auto it = shapes_.find(width);
    if (it == shapes_.end()) {
      if (shapes_.size() >= kMaxKept) shapes_.clear();
      it = shapes_.emplace(width, build(width)).first;
    }
    last_width_ = width;
    last_ = &it->second;  // map nodes stay put (and move with the map) until cleared here
    return *last_;
  }

  // Fills `row`, whose values were moved out (or are spent), with the fields of one record,
  // each copied where it stands in the row. The row is the caller's to keep between records:
  // no row to build and drop for each one.
  void fill(Row& row, const RecordFields& fields) {
    const Shape& shape = of_width(fields.size());
    row.schema = shape.schema;
    // A spent row's list when there is one (its texts' storage reused), with room for the
    // fields merges downstream add, so they fill the row where it stands.
    std::vector<Value>& values = row.values;
    storage_.take_into(values, shape.schema->size());
    if (shape.in_order) {
      Value* const in_order = values.data();
      fields.each([in_order](std::size_t i, std::string_view text) { plan::assign_text(in_order[i], text); });
    } else {
      // Header columns the record lacks are Null; the list's old values must not show.
      for (Value& v : values) v = Value();
      fields.each([&](std::size_t i, std::string_view text) { plan::assign_text(values[shape.positions[i]], text); });
    }
  }

 private:
  static constexpr std::size_t kMaxKept = 64;

  Shape build(std::size_t width) const {
    Shape shape{header_schema_, {}};
    shape.positions.reserve(width);
    for (std::size_t i = 0; i < width && i < header_.size(); ++i) shape.positions.push_back(i);
    shape.in_order = width == header_.size();
    if (width <= header_.size()) return shape;
    std::vector<std::string> names(header_);
    for (std::size_t i = header_.size(); i < width; ++i) {
      std::string name = generated_column_name(i);
      if (std::optional<std::size_t> at = header_schema_->find(name)) {
        shape.positions.push_back(*at);
      } else {
        shape.positions.push_back(names.size());
        names.push_back(std::move(name));
      }
    }
    shape.in_order = names.size() == width;
    shape.schema = plan::build_row_schema(std::move(names));
    return shape;
  }

  std::vector<std::string> header_;
  plan::RowSchemaPtr header_schema_;
  std::unordered_map<std::size_t, Shape> shapes_;
  const Shape* last_ = nullptr;
  std::size_t last_width_ = 0;
  plan::RowStorageSource storage_;
};

struct RaggedCount {
  std::uint64_t fewer = 0;
  std::uint64_t more = 0;
  std::uint64_t first_record = 0;

  void append_warning(std::vector<std::string>& warnings) const {
    if (fewer + more == 0) return;
    warnings.push_back(std::to_string(fewer) +
                       " row(s) with fewer values than the header (missing fields set to null), " +
                       std::to_string(more) + " with more (extra values in col_N) \u2014 first at data row " +
                       std::to_string(first_record));
  }
};

// Records split from the file's lines, a chunk at a time: their bytes one after another, and
// where each record's fields end. A line without the quote keeps its bytes and its fields are
// trimmed when taken; a record with quotes holds its values as parsed, end to end.
// Each on cache lines of its own: the side filling one chunk writes its lists' ends at every
// record, beside which the other side would read the next chunk's.
class alignas(64) SplitChunk {
 public:
  // A chunk ends at this many records or bytes, whichever comes first: enough to make the
  // hand-over between the two sides rare, small enough for the chunks in flight to stay in
  // the caches.
  static constexpr std::size_t kRecords = 1024;
  static constexpr std::size_t kBytes = std::size_t{256} << 10;

  void clear() {
    // A chunk that took a long record gives its room back: kept, each chunk in flight would
    // hold that much for the rest of the read. (A field takes a byte at least, its delimiter,
    // so chunks of short records never hold more ends than twice kBytes.)
    if (bytes_.capacity() > 2 * kBytes) {
      std::string().swap(bytes_);
    } else {
      bytes_.clear();
    }
    if (ends_.capacity() > 2 * kBytes) {
      std::vector<std::size_t>().swap(ends_);
    } else {
      ends_.clear();
    }
    records_.clear();
    failure.reset();
    fault = nullptr;
    last = false;
  }
  bool full() const { return records_.size() >= kRecords || bytes_.size() >= kBytes; }
  std::size_t size() const { return records_.size(); }

  void add_line(std::string_view line, const FieldEnds& ends) {
    add_record(ends.count(), true, !ends.clean());
    bytes_.append(line);
    ends_.insert(ends_.end(), ends.ends(), ends.ends() + ends.count());
  }
  void add_values(const std::vector<std::string>& values) {
    const std::size_t start = bytes_.size();
    add_record(values.size(), false, false);
    for (const std::string& value : values) {
      bytes_.append(value);
      ends_.push_back(bytes_.size() - start);
    }
  }
  RecordFields fields(std::size_t i, std::size_t delimiter_size) const {
    const Record& r = records_[i];
    return RecordFields(bytes_.data() + r.start, ends_.data() + r.first_end, r.fields, r.plain ? delimiter_size : 0,
                        r.trim);
  }

  // After the records: the read's failure, or the fault that ended it.
  std::optional<Error> failure;
  std::exception_ptr fault;
  bool last = false;  // no chunk follows

 private:
  struct Record {
    std::size_t start;      // in bytes_
    std::size_t first_end;  // in ends_
    std::size_t fields;
    bool plain;  // a line split in place
    bool trim;   // its fields may have something to trim
  };
  // Set member by member where it stands: a record made whole and copied in is written in
  // parts and read back at once wider, a read that waits for every write before it (the
  // chunk's bytes among them).
  void add_record(std::size_t fields, bool plain, bool trim) {
    Record& r = records_.emplace_back();
    r.start = bytes_.size();
    r.first_end = ends_.size();
    r.fields = fields;
    r.plain = plain;
    r.trim = trim;
  }
  std::string bytes_;
  std::vector<std::size_t> ends_;
  std::vector<Record> records_;
};

// The reading side: the lines of the source, blank and comment lines dropped, split into
// records. A record with quotes is parsed whole, with the lines a quoted field runs on to.
// On cache lines of its own, as it is written at every line while another thread may work
// beside it.
class alignas(64) RecordSplitter {
 public:
  RecordSplitter(LineSource source, const FileFormatSpec& spec)
      : source_(std::move(source)),
        spec_(spec),
        quote_(utf8_of(spec.quote_char)),
        delimiter_(utf8_of(spec.delimiter)),
        one_byte_specials_(quote_.size() == 1 && delimiter_.size() == 1) {
    if (one_byte_specials_) ends_.set_bytes(delimiter_.front(), quote_.front());
  }
  std::size_t delimiter_size() const { return delimiter_.size(); }

  // Fills the chunk, emptied first, until it is full, the file ends or the read fails.
  void fill(SplitChunk& chunk) {
    chunk.clear();
    try {
      std::string_view line;  // the source's bytes, until the next read
      while (!chunk.full()) {
        if (!source_.next_buffered_line(line)) {
          auto got = next_line_view(source_, line);
          if (!got || !*got) {
            if (!got) chunk.failure = std::move(got).take_error();
            chunk.last = true;
            return;
          }
        }
        if (is_skipped_line(line, spec_.comment_char)) continue;
        // A record without quotes is split in place, its bytes copied once.
        const bool plain = one_byte_specials_ ? ends_.split_bytes(line) : ends_.split(line, delimiter_, quote_);
        if (plain) {
          chunk.add_line(line, ends_);
          continue;
        }
        auto parsed = parse_delimited_record(std::string(line), spec_, source_, values_);
        if (!parsed) {
          chunk.failure = std::move(parsed).take_error();
          chunk.last = true;
          return;
        }
        chunk.add_values(values_);
      }
    } catch (...) {
      chunk.fault = std::current_exception();
      chunk.last = true;
    }
  }

 private:
  LineSource source_;
  const FileFormatSpec& spec_;
  const std::string quote_;
  const std::string delimiter_;
  const bool one_byte_specials_;
  FieldEnds ends_;
  std::vector<std::string> values_;
};

// Splitting records ahead on a thread of the blocking pool, while the caller makes rows of the
// chunks already split and hands them on (taking them through the stages downstream on its
// own thread, where the rows stay). Only a chunk's bytes go from one thread to the other; the
// rows, a heap object per value, never do. A few chunks go round between the two sides.
class SplitAhead {
 public:
  SplitAhead(RecordSplitter& splitter, runtime::BlockingPool& pool) : state_(std::make_shared<State>()) {
    for (SplitChunk& chunk : state_->chunks) state_->spare.push_back(&chunk);
    pool.submit(runtime::BlockingJob([state = state_, &splitter] { split(*state, splitter); }));
  }
  SplitAhead(const SplitAhead&) = delete;
  SplitAhead& operator=(const SplitAhead&) = delete;
  // The splitter and its source are the caller's: the job has ended when this returns,
  // whether the rows ran out, the delivery closed or a fault is on its way.
  ~SplitAhead() {
    std::unique_lock lock(state_->mutex);
    state_->stop = true;
    state_->changed.notify_all();
    state_->changed.wait(lock, [this] { return state_->ended; });
  }

  // The next chunk in the file's order; the last one says so.
  SplitChunk& next() {
    std::unique_lock lock(state_->mutex);
    if (taken_ != nullptr) {
      state_->spare.push_back(std::exchange(taken_, nullptr));
      if (state_->splitter_waits) state_->changed.notify_all();
    }
    if (state_->ready.empty()) {
      state_->reader_waits = true;
      state_->changed.wait(lock, [this] { return !state_->ready.empty(); });
      state_->reader_waits = false;
    }
    taken_ = state_->ready.front();
    state_->ready.pop_front();
    return *taken_;
  }

 private:
  static constexpr std::size_t kChunks = 3;
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::array<SplitChunk, kChunks> chunks;
    std::deque<SplitChunk*> ready;
    std::vector<SplitChunk*> spare;
    bool stop = false;   // the reader wants no more chunks
    bool ended = false;  // the job is done with the splitter
    bool reader_waits = false;
    bool splitter_waits = false;
  };

  static void split(State& state, RecordSplitter& splitter) {
    for (;;) {
      SplitChunk* chunk = nullptr;
      {
        std::unique_lock lock(state.mutex);
        if (!state.stop && state.spare.empty()) {
          state.splitter_waits = true;
          state.changed.wait(lock, [&state] { return state.stop || !state.spare.empty(); });
          state.splitter_waits = false;
        }
        if (state.stop) break;
        chunk = state.spare.back();
        state.spare.pop_back();
      }
      splitter.fill(*chunk);
      std::lock_guard lock(state.mutex);
      state.ready.push_back(chunk);
      if (state.reader_waits) state.changed.notify_all();
      if (chunk->last) break;
    }
    std::lock_guard lock(state.mutex);
    state.ended = true;
    state.changed.notify_all();
  }

  std::shared_ptr<State> state_;
  SplitChunk* taken_ = nullptr;  // the chunk the reader is making rows of
};

}  // namespace

Result<void> parse_delimited_record(std::string record, const FileFormatSpec& spec, LineSource& source,
                                    std::vector<std::string>& values) {
  values.clear();
  const char32_t quote = spec.quote_char;
  const char32_t delimiter = spec.delimiter;
  const bool escapes = spec.escape_char && *spec.escape_char != quote;
  const char32_t escape = escapes ? *spec.escape_char : 0;

  // With ASCII special characters a run of other bytes can be copied at once: no byte of a
  // multi-byte UTF-8 sequence is ASCII.
  const bool ascii = quote < 0x80 && delimiter < 0x80 && escape < 0x80;
  auto is_special = [&](char b) {
    auto u = static_cast<unsigned char>(b);
    return u == quote || u == delimiter || (escapes && u == escape);
  };

  std::string field;
  bool in_quotes = false;
  bool quoted = false;
  auto end_field = [&] {
    values.push_back(quoted ? std::move(field) : std::string(trimmed(field)));
    field.clear();
    quoted = false;
  };

  std::size_t pos = 0;
  std::string more;
  for (;;) {
    while (pos < record.size()) {
      if (ascii && !is_special(record[pos])) {
        std::size_t run = pos + 1;
        while (run < record.size() && !is_special(record[run])) ++run;
        field.append(record, pos, run - pos);
        pos = run;
        continue;
      }
      std::size_t start = pos;
      char32_t c = text::next_scalar(record, pos);
      if (!in_quotes) {
        // White space before an opening quote is dropped; a quote after text is text.
        if (c == quote && text::is_blank(field)) {
          field.clear();
          in_quotes = quoted = true;
        } else if (c == delimiter) {
          end_field();
        } else {
          field.append(record, start, pos - start);
        }
        continue;
      }
      if (pos < record.size()) {
        std::size_t after = pos;
        char32_t n = text::next_scalar(record, after);
        if ((escapes && c == escape && (n == quote || n == escape)) || (c == quote && n == quote)) {
          field.append(record, pos, after - pos);
          pos = after;
          continue;
        }
      }
      if (c == quote)
        in_quotes = false;
      else
        field.append(record, start, pos - start);
    }
    if (!in_quotes) break;
    auto got = next_line(source, more);
    if (!got) return std::move(got).take_error();
    if (!*got) return make_error("unterminated quoted field at the end of the file");
    if (record.size() + 1 + more.size() > source.max_record_bytes()) return source.record_too_long(source.lines_read());
    record.push_back('\n');
    record += more;
  }
  end_field();
  return {};
}

Result<void> read_delimited_rows(const std::string& path, const FileFormatSpec& spec, std::uint64_t& remaining,
                                 const FileRowCallback& on_row, std::vector<std::string>& warnings) {
  auto opened = open_line_source(path, spec.encoding);
  if (!opened) return std::move(opened).take_error();
  LineSource& source = *opened;

  std::string_view line;
  for (std::uint64_t skipped = 0; skipped < spec.skip_rows; ++skipped) {
    auto got = next_line_view(source, line);
    if (got && !*got) return {};  // a failing line still counts as skipped
  }

  FileFieldSelector selector = build_file_field_selector(spec.fields);
  const auto splitter = std::make_unique<RecordSplitter>(std::move(source), spec);
  RowDelivery delivery(remaining, on_row);
  RaggedCount ragged;
  std::uint64_t records = 0;
  bool header_taken = false;
  RecordShapes shapes;
  Row row;
  // Read here once: the splitter itself is written at every line on the other thread.
  const std::size_t delimiter_size = splitter->delimiter_size();

  // The rows of one chunk: false once the read ends with it.
  auto make_rows = [&](const SplitChunk& chunk) -> Result<bool> {
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      if (!delivery.open()) return false;
      const RecordFields fields = chunk.fields(i, delimiter_size);
      if (spec.has_header && !header_taken) {
        std::vector<std::string> names;
        names.reserve(fields.size());
        fields.each([&](std::size_t, std::string_view text) { names.emplace_back(text); });
        shapes = RecordShapes(finish_header_names(std::move(names), warnings));
        header_taken = true;
        continue;
      }
      ++records;
      const std::size_t width = shapes.header_width();
      if (header_taken && fields.size() != width) {
        (fields.size() < width ? ragged.fewer : ragged.more) += 1;
        if (ragged.first_record == 0) ragged.first_record = records;
      }
      shapes.fill(row, fields);
      if (!spec.fields.empty()) row = apply_file_fields(selector, std::move(row), spec.fields);
      if (!delivery.deliver(std::move(row))) return false;
    }
    if (chunk.fault) std::rethrow_exception(chunk.fault);
    if (chunk.failure) return *chunk.failure;
    return !chunk.last && delivery.open();
  };

  auto read = [&]() -> Result<void> {
    if (!delivery.open()) return {};
    if (runtime::Runtime* rt = runtime::Runtime::current_or_null()) {
      SplitAhead ahead(*splitter, rt->blocking_pool());
      for (;;) {
        auto go_on = make_rows(ahead.next());
        if (!go_on) return std::move(go_on).take_error();
        if (!*go_on) return {};
      }
    }
    SplitChunk chunk;
    for (;;) {
      splitter->fill(chunk);
      auto go_on = make_rows(chunk);
      if (!go_on) return std::move(go_on).take_error();
      if (!*go_on) return {};
    }
  };
  Result<void> result = read();
  ragged.append_warning(warnings);
  return result;
}

Result<void> read_numbered_lines(const std::string& path, std::string_view encoding, std::uint64_t skip,
                                 RowDelivery& delivery, const NumberedLineRow& make_row) {
  auto opened = open_line_source(path, encoding);
  if (!opened) return std::move(opened).take_error();
  LineSource& source = *opened;
  std::string_view line;
  for (std::uint64_t number = 1; delivery.open(); ++number) {
    if (!source.next_buffered_line(line)) {
      auto got = next_line_view(source, line);
      if (!got) return std::move(got).take_error();
      if (!*got) return {};
    }
    if (number <= skip) continue;
    auto row = make_row(line, number);
    if (!row) return std::move(row).take_error();
    if (*row && !delivery.deliver(std::move(**row))) return {};
  }
  return {};
}

Result<void> read_text_lines(const std::string& path, const FileFormatSpec& spec, std::uint64_t& remaining,
                             const FileRowCallback& on_row) {
  static const plan::RowSchemaPtr schema = plan::build_row_schema({"line", "line_number"});
  RowDelivery delivery(remaining, on_row);
  return read_numbered_lines(path, spec.encoding, spec.skip_rows, delivery,
                             [](std::string_view line, std::uint64_t number) -> Result<std::optional<Row>> {
                               std::vector<Value> values;
                               values.reserve(2);
                               values.push_back(Value::string(std::string(line)));
                               values.push_back(Value::integer(static_cast<std::int64_t>(number)));
                               return std::optional<Row>(Row(schema, std::move(values)));
                             });
}

}  // namespace velmora::formats
