#include "formats/delimited_reader.h"

#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>

#include "base/text.h"
#include "formats/record_chunks.h"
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

// The trimmed text, without a call for the common piece that starts and ends with a visible
// ASCII character.
inline std::string_view trimmed(std::string_view piece) {
  if (!piece.empty() && is_visible_ascii(piece.front()) && is_visible_ascii(piece.back())) return piece;
  return text::trim(piece);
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

// A line without the quote character: pieces between delimiters, each trimmed; empty pieces
// are kept, a trailing one too. The pieces point into the line: each is copied once, into its
// row.
void split_plain(std::string_view line, std::string_view delimiter, std::vector<std::string_view>& values) {
  values.clear();
  // A one-byte delimiter is looked for as a byte: a search for a text compares every match.
  const bool one_byte = delimiter.size() == 1;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = one_byte ? line.find(delimiter.front(), start) : line.find(delimiter, start);
    std::string_view piece = line.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    values.push_back(trimmed(piece));
    if (at == std::string_view::npos) return;
    start = at + delimiter.size();
  }
}

// The same for a one-byte delimiter and quote, eight bytes at a time: one pass finds every
// delimiter and tells whether the line holds the quote (false, the pieces then unfinished),
// where a search per piece and one for the quote would each go over the line again. No byte
// of a multi-byte UTF-8 sequence is ASCII, so bytes compare as characters.
bool split_plain_bytes(std::string_view line, char delimiter, char quote, std::vector<std::string_view>& values) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  // The high bit of each byte of the word that equals the byte spread over `pattern`, exact
  // (no borrow from one byte into the next).
  auto equal_bytes = [](std::uint64_t word, std::uint64_t pattern) {
    const std::uint64_t x = word ^ pattern;
    return ~(((x & kLow7) + kLow7) | x | kLow7);
  };
  const std::uint64_t d = 0x0101010101010101ull * static_cast<unsigned char>(delimiter);
  const std::uint64_t q = 0x0101010101010101ull * static_cast<unsigned char>(quote);
  values.clear();
  const char* p = line.data();
  const std::size_t n = line.size();
  std::size_t start = 0;
  std::size_t pos = 0;
  for (; pos + 8 <= n; pos += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + pos, 8);
    if (equal_bytes(word, q) != 0) return false;
    for (std::uint64_t found = equal_bytes(word, d); found != 0; found &= found - 1) {
      const std::size_t at = pos + static_cast<std::size_t>(std::countr_zero(found) >> 3);
      values.push_back(trimmed(line.substr(start, at - start)));
      start = at + 1;
    }
  }
  for (; pos < n; ++pos) {
    if (p[pos] == quote) return false;
    if (p[pos] == delimiter) {
      values.push_back(trimmed(line.substr(start, pos - start)));
      start = pos + 1;
    }
  }
  values.push_back(trimmed(line.substr(start)));
  return true;
}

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
  RecordShapes(RecordShapes&&) = default;
  RecordShapes& operator=(RecordShapes&&) = default;

  // The same shapes for another thread's rows. They share the header's schema, so that every
  // row of the header's width has the one schema whichever thread made it.
  RecordShapes another() const { return RecordShapes(header_, header_schema_); }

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

  // The texts of one record: owned strings (moved into the row) or views (copied into it).
  // Each text is built where it stands in the row, not moved there through temporaries.
  template <class Text>
  Row row(std::vector<Text>& texts) {
    const Shape& shape = of_width(texts.size());
    // A spent row's list when there is one (its texts' storage reused), with room for the
    // fields merges downstream add, so they fill the row where it stands.
    std::vector<Value> values = storage_.take(shape.schema->size());
    if (shape.in_order) {
      for (std::size_t i = 0; i < texts.size(); ++i) set_text(values[i], texts[i]);
    } else {
      // Header columns the record lacks are Null; the list's old values must not show.
      for (Value& v : values) v = Value();
      for (std::size_t i = 0; i < texts.size(); ++i) set_text(values[shape.positions[i]], texts[i]);
    }
    return Row(shape.schema, std::move(values));
  }

 private:
  static constexpr std::size_t kMaxKept = 64;

  RecordShapes(std::vector<std::string> header, plan::RowSchemaPtr header_schema)
      : header_(std::move(header)), header_schema_(std::move(header_schema)) {}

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

  static void set_text(Value& value, std::string_view text) { plan::assign_text(value, text); }
  static void set_text(Value& value, std::string& text) { value.variant().emplace<std::string>(std::move(text)); }

  std::vector<std::string> header_;
  plan::RowSchemaPtr header_schema_;
  std::unordered_map<std::size_t, Shape> shapes_;
  const Shape* last_ = nullptr;
  std::size_t last_width_ = 0;
  plan::RowStorageSource storage_;
};

// How a record's width compares with the header's.
enum class RecordWidth { AsHeader, Fewer, More };

struct RaggedCount {
  std::uint64_t fewer = 0;
  std::uint64_t more = 0;
  std::uint64_t first_record = 0;

  void add(RecordWidth width, std::uint64_t record) {
    if (width == RecordWidth::AsHeader) return;
    (width == RecordWidth::Fewer ? fewer : more) += 1;
    if (first_record == 0) first_record = record;
  }

  void append_warning(std::vector<std::string>& warnings) const {
    if (fewer + more == 0) return;
    warnings.push_back(std::to_string(fewer) +
                       " row(s) with fewer values than the header (missing fields set to null), " +
                       std::to_string(more) + " with more (extra values in col_N) \u2014 first at data row " +
                       std::to_string(first_record));
  }
};

// A field's text while only the end of its record is looked for: whether it is blank so far,
// which is all the quoting rules ask of it.
struct BlankField {
  bool blank = true;
  void append(std::string_view record, std::size_t pos, std::size_t count) {
    if (blank) blank = text::is_blank(record.substr(pos, count));
  }
  void clear() { blank = true; }
};
inline bool field_is_blank(const std::string& field) { return text::is_blank(field); }
inline bool field_is_blank(const BlankField& field) { return field.blank; }

// The quoting rules over a record's text, taken up again where the last scan stopped: a quoted
// field open at the end of the text goes on after the line break and line the caller adds.
// With `std::string` fields the values are kept; with `BlankField` only the end of the record
// is found, for the reading thread that leaves the values to others.
template <class Field>
class QuotingRules {
 public:
  explicit QuotingRules(const FileFormatSpec& spec)
      : quote_(spec.quote_char),
        delimiter_(spec.delimiter),
        escapes_(spec.escape_char && *spec.escape_char != quote_),
        escape_(escapes_ ? *spec.escape_char : 0),
        // With ASCII special characters a run of other bytes can be taken at once: no byte of
        // a multi-byte UTF-8 sequence is ASCII.
        ascii_(quote_ < 0x80 && delimiter_ < 0x80 && escape_ < 0x80) {}

  // The text added since the last scan: false while a quoted field is open at its end.
  bool scan(std::string_view record, std::vector<std::string>& values) {
    while (pos_ < record.size()) {
      if (ascii_ && !is_special(record[pos_])) {
        std::size_t run = pos_ + 1;
        while (run < record.size() && !is_special(record[run])) ++run;
        field_.append(record, pos_, run - pos_);
        pos_ = run;
        continue;
      }
      std::size_t start = pos_;
      char32_t c = text::next_scalar(record, pos_);
      if (!in_quotes_) {
        // White space before an opening quote is dropped; a quote after text is text.
        if (c == quote_ && field_is_blank(field_)) {
          field_.clear();
          in_quotes_ = quoted_ = true;
        } else if (c == delimiter_) {
          end_field(values);
        } else {
          field_.append(record, start, pos_ - start);
        }
        continue;
      }
      if (pos_ < record.size()) {
        std::size_t after = pos_;
        char32_t n = text::next_scalar(record, after);
        if ((escapes_ && c == escape_ && (n == quote_ || n == escape_)) || (c == quote_ && n == quote_)) {
          field_.append(record, pos_, after - pos_);
          pos_ = after;
          continue;
        }
      }
      if (c == quote_)
        in_quotes_ = false;
      else
        field_.append(record, start, pos_ - start);
    }
    return !in_quotes_;
  }

  // The last field, once the record is whole.
  void finish(std::vector<std::string>& values) { end_field(values); }

 private:
  bool is_special(char b) const {
    auto u = static_cast<unsigned char>(b);
    return u == quote_ || u == delimiter_ || (escapes_ && u == escape_);
  }
  void end_field(std::vector<std::string>& values) {
    if constexpr (std::is_same_v<Field, std::string>)
      values.push_back(quoted_ ? std::move(field_) : std::string(trimmed(field_)));
    field_.clear();
    quoted_ = false;
  }

  const char32_t quote_;
  const char32_t delimiter_;
  const bool escapes_;
  const char32_t escape_;
  const bool ascii_;
  Field field_;
  std::size_t pos_ = 0;
  bool in_quotes_ = false;
  bool quoted_ = false;
};

// Lines joined onto `record`, each after one LF, while the rules leave a quoted field open at
// its end.
template <class Field>
Result<void> read_rest_of_record(QuotingRules<Field>& rules, std::string& record, LineSource& source,
                                 std::vector<std::string>& values) {
  std::string more;
  while (!rules.scan(record, values)) {
    auto got = next_line(source, more);
    if (!got) return std::move(got).take_error();
    if (!*got) return make_error("unterminated quoted field at the end of the file");
    if (record.size() + 1 + more.size() > source.max_record_bytes()) return source.record_too_long(source.lines_read());
    record.push_back('\n');
    record += more;
  }
  return {};
}

// The values of a record whose text is whole.
void parse_whole_record(std::string_view record, const FileFormatSpec& spec, std::vector<std::string>& values) {
  values.clear();
  QuotingRules<std::string> rules(spec);
  rules.scan(record, values);
  rules.finish(values);
}

// How the records of one file are split. Jobs that make rows hold it past the read that ended
// early, so it keeps its own copy of the settings.
struct DelimitedSyntax {
  explicit DelimitedSyntax(const FileFormatSpec& file)
      : spec(file),
        quote(utf8_of(file.quote_char)),
        delimiter(utf8_of(file.delimiter)),
        one_byte(quote.size() == 1 && delimiter.size() == 1) {}

  bool holds_quote(std::string_view line) const {
    return one_byte ? line.find(quote.front()) != std::string_view::npos : line.find(quote) != std::string_view::npos;
  }
  // A line without the quote split in place, its values copied into the row once: false (the
  // pieces unfinished) when the line holds the quote.
  bool split_unquoted(std::string_view line, std::vector<std::string_view>& pieces) const {
    if (one_byte) return split_plain_bytes(line, delimiter.front(), quote.front(), pieces);
    if (line.find(quote) != std::string_view::npos) return false;
    split_plain(line, delimiter, pieces);
    return true;
  }

  FileFormatSpec spec;
  std::string quote;
  std::string delimiter;
  bool one_byte;
};
using DelimitedSyntaxPtr = std::shared_ptr<const DelimitedSyntax>;

// The rows of the data records once the header is known. Each thread that makes rows has its
// own: the shapes and the declared fields' plan fill as rows come.
class DelimitedRows {
 public:
  DelimitedRows(DelimitedSyntaxPtr syntax, RecordShapes shapes)
      : syntax_(std::move(syntax)),
        shapes_(std::move(shapes)),
        selector_(build_file_field_selector(syntax_->spec.fields)) {}

  DelimitedRows another() const { return DelimitedRows(syntax_, shapes_.another()); }
  const DelimitedSyntax& syntax() const { return *syntax_; }

  // The row of a record's values, and how its width compares with the header's.
  template <class Text>
  Row row(std::vector<Text>& values, RecordWidth& width) {
    const std::size_t header = shapes_.header_width();
    width = !syntax_->spec.has_header || values.size() == header ? RecordWidth::AsHeader
            : values.size() < header                            ? RecordWidth::Fewer
                                                                 : RecordWidth::More;
    Row row = shapes_.row(values);
    if (!syntax_->spec.fields.empty()) row = apply_file_fields(selector_, std::move(row), syntax_->spec.fields);
    return row;
  }

  // The row of a record whose text is whole.
  Row row(std::string_view record, RecordWidth& width) {
    if (syntax_->split_unquoted(record, pieces_)) return row(pieces_, width);
    parse_whole_record(record, syntax_->spec, texts_);
    return row(texts_, width);
  }

 private:
  DelimitedSyntaxPtr syntax_;
  RecordShapes shapes_;
  FileFieldSelector selector_;
  std::vector<std::string> texts_;
  std::vector<std::string_view> pieces_;
};

// The values of the next record: a line without the quote split in place into `pieces`
// (true), or a record by the quoting rules into `texts` (false); nothing at the end of the
// file. Blank and comment lines carry no record.
Result<std::optional<bool>> next_record_values(LineSource& source, const DelimitedSyntax& syntax,
                                               std::vector<std::string_view>& pieces,
                                               std::vector<std::string>& texts) {
  std::string_view line;  // the source's bytes, until the next read
  for (;;) {
    auto got = next_line_view(source, line);
    if (!got) return std::move(got).take_error();
    if (!*got) return std::optional<bool>();
    if (is_skipped_line(line, syntax.spec.comment_char)) continue;
    if (syntax.split_unquoted(line, pieces)) return std::optional<bool>(true);
    auto parsed = parse_delimited_record(std::string(line), syntax.spec, source, texts);
    if (!parsed) return std::move(parsed).take_error();
    return std::optional<bool>(false);
  }
}

Result<void> read_delimited_records_alone(LineSource& source, DelimitedRows& rows, RaggedCount& ragged,
                                          RowDelivery& delivery) {
  std::vector<std::string> texts;
  std::vector<std::string_view> pieces;
  for (std::uint64_t records = 1; delivery.open(); ++records) {
    auto got = next_record_values(source, rows.syntax(), pieces, texts);
    if (!got) return std::move(got).take_error();
    if (!*got) return {};
    RecordWidth width;
    Row row = **got ? rows.row(pieces, width) : rows.row(texts, width);
    ragged.add(width, records);
    if (!delivery.deliver(std::move(row))) return {};
  }
  return {};
}

// Records whose rows are made on the pool. The ragged ones are counted as their rows are handed
// on, so that the count stops where the delivery does.
class DelimitedChunk final : public RecordChunk {
 public:
  DelimitedChunk(DelimitedRows rows, RaggedCount& ragged) : rows_(std::move(rows)), ragged_(ragged) {}

 private:
  struct Uneven {
    std::size_t row;
    RecordWidth width;
    std::uint64_t record;
  };

  Result<void> make_record_rows(std::string_view record, std::uint64_t number, std::vector<Row>& rows) override {
    RecordWidth width;
    rows.push_back(rows_.row(record, width));
    if (width != RecordWidth::AsHeader) uneven_.push_back({rows.size() - 1, width, number});
    return {};
  }
  void handing_on(std::size_t index) override {
    if (next_uneven_ < uneven_.size() && uneven_[next_uneven_].row == index) {
      ragged_.add(uneven_[next_uneven_].width, uneven_[next_uneven_].record);
      ++next_uneven_;
    }
  }
  void reset_made() override {
    uneven_.clear();
    next_uneven_ = 0;
  }

  DelimitedRows rows_;
  RaggedCount& ragged_;  // the reading thread's, used only while it hands rows on
  std::vector<Uneven> uneven_;
  std::size_t next_uneven_ = 0;
};

// The reading thread finds where records end (a quoted field may hold line breaks) and numbers
// them; the pool splits them and makes their rows.
Result<void> read_delimited_chunks(LineSource& source, DelimitedRows& rows, RaggedCount& ragged,
                                   RowDelivery& delivery, runtime::BlockingPool& pool,
                                   const RecordChunkLimits& limits) {
  const DelimitedSyntax& syntax = rows.syntax();
  std::uint64_t records = 0;
  std::string_view line;
  std::string record;
  std::vector<std::string> no_values;
  auto next = [&](RecordChunk& chunk) -> Result<bool> {
    for (;;) {
      auto got = next_line_view(source, line);
      if (!got || !*got) return got;
      if (is_skipped_line(line, syntax.spec.comment_char)) continue;
      if (!syntax.holds_quote(line)) {
        chunk.add(line, ++records);
        return true;
      }
      record.assign(line);
      QuotingRules<BlankField> rules(syntax.spec);
      auto whole = read_rest_of_record(rules, record, source, no_values);
      if (!whole) return std::move(whole).take_error();
      chunk.add(record, ++records);
      return true;
    }
  };
  auto new_chunk = [&] { return std::make_shared<DelimitedChunk>(rows.another(), ragged); };
  return read_record_chunks(next, new_chunk, delivery, pool, limits);
}

}  // namespace

Result<void> parse_delimited_record(std::string record, const FileFormatSpec& spec, LineSource& source,
                                    std::vector<std::string>& values) {
  values.clear();
  QuotingRules<std::string> rules(spec);
  auto whole = read_rest_of_record(rules, record, source, values);
  if (!whole) return whole;
  rules.finish(values);
  return {};
}

Result<void> read_delimited_rows(const std::string& path, const FileFormatSpec& spec, std::uint64_t& remaining,
                                 const FileRowCallback& on_row, std::vector<std::string>& warnings) {
  // The pool's jobs pay when they get cores of their own. On two the reading thread, the jobs
  // and the nodes downstream take turns, and the jobs' wakes cost more than they save.
  constexpr std::size_t kCoresForChunks = 3;
  runtime::Runtime* rt = runtime::Runtime::current_or_null();
  runtime::BlockingPool* pool =
      rt != nullptr && runtime::usable_core_count() >= kCoresForChunks ? &rt->blocking_pool() : nullptr;
  return read_delimited_rows(path, spec, remaining, on_row, warnings, pool, RecordChunkLimits{});
}

Result<void> read_delimited_rows(const std::string& path, const FileFormatSpec& spec, std::uint64_t& remaining,
                                 const FileRowCallback& on_row, std::vector<std::string>& warnings,
                                 runtime::BlockingPool* pool, const RecordChunkLimits& limits) {
  auto opened = open_line_source(path, spec.encoding);
  if (!opened) return std::move(opened).take_error();
  LineSource& source = *opened;

  std::string_view line;  // the source's bytes, until the next read
  for (std::uint64_t skipped = 0; skipped < spec.skip_rows; ++skipped) {
    auto got = next_line_view(source, line);
    if (got && !*got) return {};  // a failing line still counts as skipped
  }

  auto syntax = std::make_shared<const DelimitedSyntax>(spec);
  RowDelivery delivery(remaining, on_row);
  RaggedCount ragged;
  auto read = [&]() -> Result<void> {
    if (!delivery.open()) return {};
    RecordShapes shapes;
    if (spec.has_header) {
      std::vector<std::string> texts;
      std::vector<std::string_view> pieces;
      auto got = next_record_values(source, *syntax, pieces, texts);
      if (!got) return std::move(got).take_error();
      if (!*got) return {};
      if (**got) texts.assign(pieces.begin(), pieces.end());
      shapes = RecordShapes(finish_header_names(std::move(texts), warnings));
    }
    DelimitedRows rows(syntax, std::move(shapes));
    if (pool != nullptr) return read_delimited_chunks(source, rows, ragged, delivery, *pool, limits);
    return read_delimited_records_alone(source, rows, ragged, delivery);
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
    auto got = next_line_view(source, line);
    if (!got) return std::move(got).take_error();
    if (!*got) return {};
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
