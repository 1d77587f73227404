#include "nodes/sink_file/sink_file_writer.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/file_replace.h"
#include "base/text.h"
#include "base/text_file.h"
#include "base/uuid.h"
#include "formats/record_text.h"
#include "formats/text_encoding.h"
#include "plan/row_text.h"

namespace velmora::nodes::sink_file {
namespace {

// Bytes gathered before one write call: large enough that the calls cost little beside the
// copying of the bytes, small enough to stay in the cache.
constexpr std::size_t kSinkBufferBytes = 64 * 1024;
// Written bytes are sent on towards the disk in steps of this size while the file grows, so
// the sync that completes the file waits for the last step only, not for the whole file.
constexpr std::uint64_t kWritebackStepBytes = 8 * 1024 * 1024;

std::string sink_os_error(int error) { return files::system_error_text(error); }

// A unique name in the final file's folder: the rename onto the final name then never crosses
// a file system, and a link planted under a guessed name cannot redirect the bytes.
std::string sibling_temp_path(const std::string& final_path) {
  const std::size_t slash = final_path.rfind('/');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  return final_path.substr(0, name_start) + "." + final_path.substr(name_start) + "." +
         ids::random_uuid_v4().substr(0, 13) + ".part";
}

const plan::Value* record_value(const plan::Row& row, const RecordColumns& columns, std::size_t i) {
  if (columns.resolver) return plan::get_mapped_column_value(*columns.resolver, row, i);
  return plan::get_row_field(row, (*columns.names)[i]);
}

// The stored text of a String, Date or DateTime, written as it is; inline, as it runs for
// every field of every record.
const std::string* sink_text_of(const plan::Value& v) {
  if (const auto* s = v.get_if<std::string>()) return s;
  if (const auto* d = v.get_if<plan::Date>()) return &d->text;
  if (const auto* t = v.get_if<plan::DateTime>()) return &t->text;
  return nullptr;
}

}  // namespace

Result<std::string> decode_base64_field(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = text::next_scalar(text, pos);
    if (!text::is_white_space(c)) compact.append(text.substr(start, pos - start));
  }
  auto bytes = base64::decode_strict(compact);
  if (!bytes)
    return make_error(compact.size() % 4 != 0
                          ? std::string("the length is not a multiple of four (padding missing)")
                          : std::string("a character outside the base64 alphabet, or padding that is not canonical"));
  return std::move(*bytes);
}

Result<std::unique_ptr<SinkFileWriter>> SinkFileWriter::open(const SinkFileSettings& settings, SettledPath settled) {
  std::unique_ptr<SinkFileWriter> w(new SinkFileWriter(settings));
  w->path_ = std::move(settled.path);
  w->reserved_ = settled.reserved;
  if (settings.mode == WriteMode::append) {
    // Appending: the file grows in place; its old length is kept to cut back to on failure.
    int fd = ::open(w->path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      w->append_created_ = true;
    } else if (errno == EEXIST) {
      fd = ::open(w->path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    }
    if (fd < 0) return make_error(fmt::format("cannot open '{}' in append: {}", w->path_, sink_os_error(errno)));
    w->fd_ = fd;
    w->append_created_ = w->append_created_ || w->reserved_;
    w->reserved_ = false;
    struct stat st {};
    if (::fstat(fd, &st) == 0) w->append_start_ = static_cast<std::uint64_t>(st.st_size);
    w->was_empty_ = w->append_start_ == 0;
    w->file_end_ = w->writeback_from_ = w->append_start_;
  } else {
    w->temp_path_ = sibling_temp_path(w->path_);
    const int fd = ::open(w->temp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      const int error = errno;
      w->temp_path_.clear();
      return make_error(fmt::format("cannot create '{}': {}", w->path_, sink_os_error(error)));
    }
    w->was_empty_ = true;
    if (settings.workbook()) {
      // The library writes the package itself at save time, onto the temporary name.
      ::close(fd);
      auto book = formats::XlsxSheetWriter::create(w->temp_path_, settings.sheet_name, settings.header_style);
      if (!book) return make_error(book.error());
      w->workbook_ = std::move(*book);
    } else {
      w->fd_ = fd;
    }
  }
  w->buffer_.reserve(kSinkBufferBytes * 2);
  // The settings reader has refused every encoding the encoder does not know.
  w->encoding_ = formats::output_encoding_named(settings.encoding).value_or(formats::OutputEncoding::utf8);
  text::append_utf8(w->delimiter_, settings.delimiter);
  // Separators that are one ASCII byte and no digit or '-', so integers are never quoted.
  auto plain_separator = [](char32_t c) { return c < 0x80 && c != '-' && (c < '0' || c > '9'); };
  w->plain_csv_ = plain_separator(settings.delimiter) && plain_separator(settings.quote);
  if (!settings.workbook()) {
    if ((settings.encoding == "utf-16" || settings.encoding == "utf-16le") && w->was_empty_ &&
        !(settings.field_mode && settings.base64_field)) {
      if (auto r = w->write_bytes("\xFF\xFE"); !r) return make_error(r.error());
    }
    if (!settings.field_mode) {
      if (settings.format == SinkFormat::xml) {
        if (auto r = w->write_text("<records>" + settings.line_ending); !r) return make_error(r.error());
      } else if (settings.format == SinkFormat::json && !settings.json_lines) {
        if (auto r = w->write_text("["); !r) return make_error(r.error());
      }
    }
  }
  w->opened_at_ = std::chrono::steady_clock::now();
  return w;
}

SinkFileWriter::~SinkFileWriter() {
  if (!finished_) abandon();
}

void SinkFileWriter::abandon() {
  finished_ = true;
  workbook_.reset();
  if (fd_ >= 0) {
    if (temp_path_.empty()) {
      // An append that did not complete leaves the file as it found it.
      if (append_created_) ::unlink(path_.c_str());
      else if (::ftruncate(fd_, static_cast<off_t>(append_start_)) != 0) { /* the file stays extended */ }
    }
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
  if (reserved_) ::unlink(path_.c_str());
}

Result<void> SinkFileWriter::flush_buffer() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(fmt::format("write error on '{}': {}", path_, sink_os_error(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
  file_end_ += done;
  if (early_writeback_ && file_end_ - writeback_from_ >= kWritebackStepBytes) start_writeback();
  return {};
}

// Only a start: the pages are written while the run goes on, and the sync at the end still
// waits for every one of them and reports any failure.
void SinkFileWriter::start_writeback() {
  if (::sync_file_range(fd_, static_cast<off_t>(writeback_from_), static_cast<off_t>(file_end_ - writeback_from_),
                        SYNC_FILE_RANGE_WRITE) != 0)
    early_writeback_ = false;
  writeback_from_ = file_end_;
}

Result<void> SinkFileWriter::sync_file(int fd) {
  // A special file (a device, a pipe) has nothing to bring to a disk.
  if (sync_sink_file(fd) == 0) return {};
  const int error = errno;
  if (error == EINVAL) return {};
  return make_error(fmt::format("write error on '{}': {}", path_, sink_os_error(error)));
}

Result<void> SinkFileWriter::write_bytes(std::string_view bytes) {
  bytes_written_ += bytes.size();
  buffer_.append(bytes);
  if (buffer_.size() >= kSinkBufferBytes) return flush_buffer();
  return {};
}

Result<void> SinkFileWriter::write_text(std::string_view text) {
  const std::size_t start = buffer_.size();
  unrepresentable_chars_ += formats::append_encoded_text(buffer_, text, encoding_);
  bytes_written_ += buffer_.size() - start;
  if (buffer_.size() >= kSinkBufferBytes) return flush_buffer();
  return {};
}

std::string& SinkFileWriter::begin_record() {
  if (encoding_ != formats::OutputEncoding::utf8) {
    line_buffer_.clear();
    return line_buffer_;
  }
  record_start_ = buffer_.size();
  return buffer_;
}

Result<void> SinkFileWriter::end_record() {
  if (encoding_ != formats::OutputEncoding::utf8) return write_text(line_buffer_);
  bytes_written_ += buffer_.size() - record_start_;
  if (buffer_.size() >= kSinkBufferBytes) return flush_buffer();
  return {};
}

Result<void> SinkFileWriter::write_header(const RecordColumns& columns) {
  std::string& out = begin_record();
  const std::vector<std::string>& names = *columns.names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += delimiter_;
    formats::append_csv_field(out, names[i], s_.delimiter, s_.quote);
  }
  out += s_.line_ending;
  return end_record();
}

// The resolver's positions, asked once per schema rather than once per field of every record.
const std::vector<std::ptrdiff_t>& SinkFileWriter::column_positions(const plan::Row& row, const RecordColumns& columns) {
  if (row.schema != positions_schema_ || columns.resolver != positions_resolver_) {
    positions_.clear();
    for (std::size_t i = 0; i < columns.names->size(); ++i) {
      const plan::Value* v = plan::get_mapped_column_value(*columns.resolver, row, i);
      positions_.push_back(v ? v - row.values.data() : -1);
    }
    positions_schema_ = row.schema;
    positions_resolver_ = columns.resolver;
  }
  return positions_;
}

// A record of texts, integers and missing or Null values with ASCII separators, laid out
// through a pointer into room made once, rather than with an append per piece; false, with
// nothing written, when a value of another kind needs its own text.
bool SinkFileWriter::append_plain_csv_record(std::string& out, const plan::Row& row,
                                             const std::vector<std::ptrdiff_t>& positions) {
  const char d = delimiter_.front();
  const char q = static_cast<char>(s_.quote);
  std::size_t room = positions.size() + s_.line_ending.size();
  for (const std::ptrdiff_t at : positions) {
    if (at < 0) continue;
    const plan::Value& v = row.values[static_cast<std::size_t>(at)];
    if (const std::string* t = sink_text_of(v)) {
      room += 2 * t->size() + 2;
    } else if (v.get_if<std::int64_t>()) {
      room += 20;
    } else if (!v.is_null()) {
      return false;
    }
  }
  const std::size_t start = out.size();
  out.resize(start + room);
  char* const begin = out.data() + start;
  char* p = begin;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (i) *p++ = d;
    if (positions[i] < 0) continue;
    const plan::Value& v = row.values[static_cast<std::size_t>(positions[i])];
    if (const std::string* t = sink_text_of(v)) {
      p = formats::write_csv_field(p, *t, d, q);
    } else if (const auto* n = v.get_if<std::int64_t>()) {
      // Digits and '-' never need quotes: the separators are checked to be neither.
      p = std::to_chars(p, p + 20, *n).ptr;
    }
  }
  std::memcpy(p, s_.line_ending.data(), s_.line_ending.size());
  p += s_.line_ending.size();
  out.resize(start + static_cast<std::size_t>(p - begin));
  return true;
}

void SinkFileWriter::append_csv_record(std::string& out, const plan::Row& row, const RecordColumns& columns) {
  const std::vector<std::ptrdiff_t>* positions = columns.resolver ? &column_positions(row, columns) : nullptr;
  if (positions && plain_csv_ && append_plain_csv_record(out, row, *positions)) return;
  const std::size_t count = columns.names->size();
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += delimiter_;
    const plan::Value* v = nullptr;
    if (positions == nullptr) v = record_value(row, columns, i);
    else if (const std::ptrdiff_t at = (*positions)[i]; at >= 0) v = &row.values[static_cast<std::size_t>(at)];
    if (v == nullptr) continue;
    if (const std::string* t = sink_text_of(*v)) {
      formats::append_csv_field(out, *t, s_.delimiter, s_.quote);
    } else if (const auto* n = v->get_if<std::int64_t>()) {
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, *n).ptr;
      formats::append_csv_field(out, std::string_view(digits, static_cast<std::size_t>(end - digits)), s_.delimiter,
                                s_.quote);
    } else if (!v->is_null()) {
      value_buffer_.clear();
      plan::append_value_text(*v, value_buffer_);
      formats::append_csv_field(out, value_buffer_, s_.delimiter, s_.quote);
    }
  }
  out += s_.line_ending;
}

void SinkFileWriter::append_xml_record(std::string& out, const plan::Row& row, const RecordColumns& columns) {
  const std::vector<std::string>& names = *columns.names;
  if (names != xml_elements_for_) {
    xml_elements_for_ = names;
    xml_elements_.clear();
    for (const std::string& name : names) xml_elements_.push_back(plan::sanitize_xml_name(name));
  }
  out += "  <record>";
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& element = xml_elements_[i];
    out += '<';
    out += element;
    out += '>';
    if (const plan::Value* v = record_value(row, columns, i)) {
      if (const std::string* t = sink_text_of(*v)) {
        replaced_xml_chars_ += formats::append_escaped_xml_text(out, *t);
      } else {
        value_buffer_.clear();
        plan::append_value_text(*v, value_buffer_);
        replaced_xml_chars_ += formats::append_escaped_xml_text(out, value_buffer_);
      }
    }
    out += "</";
    out += element;
    out += '>';
  }
  out += "</record>";
  out += s_.line_ending;
}

Result<void> SinkFileWriter::write_excel_row(const plan::Row& row, const RecordColumns& columns) {
  const std::vector<std::string>& names = *columns.names;
  if (!header_done_) {
    header_done_ = true;
    if (s_.excel_header) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (auto r = workbook_->header_cell(0, static_cast<std::uint16_t>(i), names[i]); !r)
          return make_error("xlsx header: " + r.error());
      }
      next_excel_row_ = 1;
    }
  } else if (next_excel_row_ >= formats::kXlsxMaxRows) {
    return make_error(fmt::format("Excel holds at most {} rows per sheet: use CSV or partition the output",
                                  formats::kXlsxMaxRows));
  }
  if (next_excel_row_ >= formats::kXlsxMaxRows)
    return make_error(fmt::format("Excel holds at most {} rows per sheet: use CSV or partition the output",
                                  formats::kXlsxMaxRows));
  for (std::size_t i = 0; i < names.size(); ++i) {
    const plan::Value* v = record_value(row, columns, i);
    if (v == nullptr || v->is_null()) continue;
    const auto col = static_cast<std::uint16_t>(i);
    Result<void> r;
    switch (v->kind()) {
      case plan::ValueKind::Bool: r = workbook_->boolean_cell(next_excel_row_, col, v->as_bool()); break;
      case plan::ValueKind::Int:
      case plan::ValueKind::Float:
      case plan::ValueKind::Decimal: r = workbook_->number_cell(next_excel_row_, col, *plan::numeric_reading(*v)); break;
      default: r = workbook_->text_cell(next_excel_row_, col, plan::value_to_text(*v)); break;
    }
    if (!r) return make_error("xlsx cell: " + r.error());
  }
  ++next_excel_row_;
  return {};
}

Result<void> SinkFileWriter::write_field(const plan::Row& row) {
  const plan::Value* v = plan::get_row_field(row, s_.raw_field);
  if (s_.base64_field) {
    if (v == nullptr) return {};
    auto bytes = decode_base64_field(plan::value_to_text(*v));
    if (!bytes)
      return make_error(fmt::format("field '{}' is not valid base64 (row {}): {}", s_.raw_field, rows_written_ + 1,
                                    bytes.error()));
    return write_bytes(*bytes);
  }
  std::string& out = begin_record();
  if (v) plan::append_value_text(*v, out);
  out += s_.line_ending;
  return end_record();
}

Result<void> SinkFileWriter::write_row(const plan::Row& row, const RecordColumns& columns) {
  Result<void> r;
  if (s_.field_mode) {
    r = write_field(row);
  } else if (workbook_) {
    r = write_excel_row(row, columns);
  } else {
    switch (s_.format) {
      case SinkFormat::csv:
      case SinkFormat::tsv: {
        if (!header_done_) {
          header_done_ = true;
          if (s_.header_policy == HeaderPolicy::always || (s_.header_policy == HeaderPolicy::automatic && was_empty_)) {
            if (auto h = write_header(columns); !h) return h;
          }
        }
        append_csv_record(begin_record(), row, columns);
        r = end_record();
        break;
      }
      case SinkFormat::xml: {
        append_xml_record(begin_record(), row, columns);
        r = end_record();
        break;
      }
      default: {
        std::string& out = begin_record();
        if (s_.json_lines) {
          out += plan::format_row_json_object(row, *columns.names, 0);
        } else {
          if (!first_record_) out += ',';
          out += s_.line_ending;
          out += plan::format_row_json_object(row, *columns.names, s_.json_indent);
          first_record_ = false;
        }
        if (s_.json_lines) out += s_.line_ending;
        r = end_record();
        break;
      }
    }
  }
  if (!r) return r;
  ++rows_written_;
  return {};
}

Result<WrittenFileRecord> SinkFileWriter::finish() {
  auto fail = [this](std::string message) -> Result<WrittenFileRecord> {
    abandon();
    return make_error(std::move(message));
  };
  if (!s_.field_mode && !workbook_) {
    Result<void> r;
    if (s_.format == SinkFormat::xml) r = write_text("</records>" + s_.line_ending);
    else if (s_.format == SinkFormat::json && !s_.json_lines) r = write_text(s_.line_ending + "]" + s_.line_ending);
    if (!r) return fail(r.error());
  }
  if (workbook_) {
    if (auto r = workbook_->save(); !r) return fail(fmt::format("cannot save '{}': {}", path_, r.error()));
    workbook_.reset();
    // The library wrote and closed the package without syncing it: its bytes reach the disk
    // before the name says the file is complete.
    const int fd = ::open(temp_path_.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      const int error = errno;
      if (fd >= 0) ::close(fd);
      return fail(fmt::format("write error on '{}': {}", path_, sink_os_error(error)));
    }
    auto synced = sync_file(fd);
    ::close(fd);
    if (!synced) return fail(synced.error());
    bytes_written_ = static_cast<std::uint64_t>(st.st_size);
  } else {
    if (auto r = flush_buffer(); !r) return fail(r.error());
    // The bytes reach the disk before the name says the file is complete, or before the node
    // says an append is done.
    if (auto r = sync_file(fd_); !r) return fail(r.error());
    // A file this run created to append to keeps its name across a crash only once the
    // folder is synced too.
    if (temp_path_.empty() && append_created_) {
      if (const int error = files::sync_folder_of(path_); error != 0)
        return fail(fmt::format("write error on '{}': {}", path_, sink_os_error(error)));
    }
    if (::close(fd_) != 0) {
      fd_ = -1;
      return fail(fmt::format("write error on '{}': {}", path_, sink_os_error(errno)));
    }
    fd_ = -1;
  }
  if (!temp_path_.empty()) {
    // The folder is synced too, so a completed file keeps its final name across a crash.
    if (const int error = files::rename_durably(temp_path_, path_); error != 0)
      return fail(fmt::format("cannot save '{}': {}", path_, sink_os_error(error)));
    temp_path_.clear();
  }
  finished_ = true;
  WrittenFileRecord record;
  record.file_path = path_;
  record.rows_written = rows_written_;
  record.bytes_written = bytes_written_;
  record.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opened_at_).count());
  return record;
}

}  // namespace velmora::nodes::sink_file
