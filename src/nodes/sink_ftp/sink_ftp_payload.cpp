/*
 * Turns rows into the bytes of one remote file and works out that file's name. A payload starts in
 * one of three builders, for text records, a workbook or raw field values, and may then pass
 * through gzip_payload or zip_payload, each of which takes finished bytes and returns new ones.
 * The functions share no state, and failures come back as error results with a prefix or field
 * name that tells the stage. Only the workbook touches the local disk, through a scratch file that
 * is removed on return.
 */
#include "nodes/sink_ftp/sink_ftp_payload.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>

#include <unistd.h>

#include <fmt/format.h>
#include <zip.h>
#include <zlib.h>

#include "base/numbered_path.h"
#include "base/text.h"
#include "base/text_file.h"
#include "base/wall_clock.h"
#include "formats/record_text.h"
#include "formats/xlsx_sheet_writer.h"
#include "nodes/sink_file/sink_file_writer.h"
#include "plan/row_text.h"
#include "plan/value.h"

namespace velmora::nodes::sink_ftp {
namespace {

// Sorting by byte value makes the output independent of the order in which a row holds its fields;
// upper-case ASCII letters come before lower-case ones.
std::vector<std::string> sorted_names(const plan::Row& row) {
  std::vector<std::string> names = row.names();
  std::sort(names.begin(), names.end());
  return names;
}

// The search resumes behind the inserted value, so a value that itself contains the token is not
// expanded again and the loop ends. The token must not be empty, since an empty one matches at any
// position.
void replace_every(std::string& text, std::string_view token, std::string_view value) {
  for (std::size_t pos = text.find(token); pos != std::string::npos; pos = text.find(token, pos + value.size()))
    text.replace(pos, token.size(), value);
}

// Names and values share this path, so a header is quoted by the same rules as the records. The
// delimiter is a code point and may take several bytes in UTF-8.
void append_delimited(std::string& out, const std::vector<std::string>& texts, const RecordWriterOptions& o) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) text::append_utf8(out, o.delimiter);
    out += plan::quote_csv_field(texts[i], o.delimiter, o.quote);
  }
  out += o.line_ending;
}

// A private file in the temporary directory, removed when dropped.
struct ScratchFile {
  std::string path;
  // Runs on each way out of build_xlsx_payload, errors included. An empty path owns nothing. The
  // struct must not be copied, or the first copy to go would delete the file under the other.
  ~ScratchFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

// The first row fixes the columns of the tabular formats. A field that appears only in later rows
// gets no column, and one that a later row lacks becomes an empty field or a blank cell.
std::vector<std::string> collect_record_columns(const std::vector<plan::Row>& rows) {
  if (rows.empty()) return {};
  return sorted_names(rows.front());
}

// Lays out all rows as UTF-8 text; the conversion to the target encoding happens later. CSV and
// TSV use the columns of the first row, while JSON and XML write each row with its own names. No
// rows give an empty text for CSV, TSV and JSON lines, but still a complete document for a JSON
// array or XML.
Result<std::string> write_remote_records(const std::vector<plan::Row>& rows, const RecordWriterOptions& o) {
  std::string out;
  const std::string& le = o.line_ending;
  if (o.format == "csv" || o.format == "tsv") {
    const std::vector<std::string> columns = collect_record_columns(rows);
    if (o.write_header && !columns.empty()) append_delimited(out, columns, o);
    // Reused from row to row to save allocations. Each slot is assigned for each row, with an
    // empty string for a missing field, so no value carries over from the row before.
    std::vector<std::string> texts(columns.size());
    for (const plan::Row& row : rows) {
      for (std::size_t i = 0; i < columns.size(); ++i) {
        const plan::Value* v = plan::get_row_field(row, columns[i]);
        texts[i] = v ? plan::value_to_text(*v) : std::string();
      }
      append_delimited(out, texts, o);
    }
  } else if (o.format == "jsonl" || (o.format == "json" && o.json_lines)) {
    for (const plan::Row& row : rows) {
      out += plan::format_row_json_object(row, sorted_names(row), 0);
      out += le;
    }
  } else if (o.format == "json") {
    out += '[';
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // The comma goes before each element but the first, so none trails. With a line ending of
      // \n, no rows give '[\n]\n' and two rows give '[\n{...},\n{...}\n]\n'.
      if (i) out += ',';
      out += le;
      out += plan::format_row_json_object(rows[i], sorted_names(rows[i]), o.pretty_json ? 2 : 0);
    }
    out += le;
    out += ']';
    out += le;
  } else if (o.format == "xml") {
    out += "<records>";
    out += le;
    std::string value;
    for (const plan::Row& row : rows) {
      out += "  <record>";
      for (const std::string& name : sorted_names(row)) {
        const std::string element = plan::sanitize_xml_name(name);
        out += '<';
        out += element;
        out += '>';
        value.clear();
        // The lookup needs no null check because the name comes from this very row. The text goes
        // into a separate buffer first, so that escaping applies to the value and not to the tags
        // around it.
        plan::append_value_text(*plan::get_row_field(row, name), value);
        formats::append_escaped_xml_text(out, value);
        out += "</";
        out += element;
        out += '>';
      }
      out += "</record>";
      out += le;
    }
    out += "</records>";
    out += le;
  }
  // Checked once over the whole text, which covers names, values and line endings together.
  if (!text::is_valid_utf8(out)) return make_error("non-UTF-8 content: the text is not valid UTF-8");
  return out;
}

// The sheet writer works on a path, so the workbook is saved to a scratch file and read back into
// memory.
Result<std::string> build_xlsx_payload(const std::vector<plan::Row>& rows, bool write_header) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string pattern = (dir / "velmora-xlsx-XXXXXX").string();
  // mkstemp replaces the X characters in pattern and creates the file, which reserves a unique
  // name. The descriptor is not needed, because the writer opens the path itself.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return make_error(fmt::format("xlsx save: {}", files::system_error_text(errno)));
  ::close(fd);
  // Declared before the book, so it is destroyed after it: the file is removed once the writer is
  // gone.
  ScratchFile scratch{pattern};
  auto book = formats::XlsxSheetWriter::create(scratch.path, "Sheet1", formats::XlsxHeaderStyle::none);
  if (!book) return make_error(fmt::format("xlsx save: {}", book.error()));
  const std::vector<std::string> columns = collect_record_columns(rows);
  // The limit also keeps the casts of the column index to 16 bits exact, as the highest index is
  // 16383.
  if (columns.size() > 16384) return make_error("xlsx cell: the sheet holds at most 16384 columns");
  std::uint64_t r = 0;
  if (write_header) {
    for (std::size_t i = 0; i < columns.size(); ++i)
      if (auto w = (*book)->header_cell(0, static_cast<std::uint16_t>(i), columns[i]); !w)
        return make_error(fmt::format("xlsx header: {}", w.error()));
    // Sheet rows count from 0 and the header takes one of them. Within the 1048576 rows named in
    // the message below, that leaves 1048575 for data.
    r = 1;
  }
  for (const plan::Row& row : rows) {
    if (r >= formats::kXlsxMaxRows) return make_error("xlsx cell: the sheet holds at most 1048576 rows");
    const auto sheet_row = static_cast<std::uint32_t>(r);
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const plan::Value* v = plan::get_row_field(row, columns[i]);
      // A missing field and a null both leave the cell blank, instead of writing an empty text.
      if (v == nullptr || v->is_null()) continue;
      const auto col = static_cast<std::uint16_t>(i);
      Result<void> w;
      switch (v->kind()) {
        case plan::ValueKind::Bool: w = (*book)->boolean_cell(sheet_row, col, v->as_bool()); break;
        case plan::ValueKind::Int:
        case plan::ValueKind::Float:
        case plan::ValueKind::Decimal: w = (*book)->number_cell(sheet_row, col, *plan::numeric_reading(*v)); break;
        // Kinds without a cell type of their own here are stored as their text form.
        default: w = (*book)->text_cell(sheet_row, col, plan::value_to_text(*v)); break;
      }
      if (!w) return make_error(fmt::format("xlsx cell: {}", w.error()));
    }
    ++r;
  }
  if (auto saved = (*book)->save(); !saved) return make_error(fmt::format("xlsx save: {}", saved.error()));
  // Destroys the writer before the file is read, so that nothing of it still holds the workbook
  // open.
  book->reset();
  std::ifstream in(scratch.path, std::ios::binary);
  if (!in) return make_error("xlsx save: the workbook could not be read back");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Joins one field of all rows. In base64 mode the decoded bytes follow each other with no
// separator, so 'aGk=' and 'IQ==' give 'hi!', and one bad value fails the whole payload. In text
// mode each value ends with the line ending, and a row without the field still adds an empty line.
Result<std::string> build_raw_payload(const std::vector<plan::Row>& rows, const RecordWriterOptions& o) {
  std::string out;
  for (const plan::Row& row : rows) {
    const plan::Value* v = plan::get_row_field(row, o.raw_field);
    if (o.raw_base64) {
      if (v == nullptr) continue;
      auto bytes = sink_file::decode_base64_field(plan::value_to_text(*v));
      if (!bytes) return make_error(fmt::format("field '{}' is not valid base64: {}", o.raw_field, bytes.error()));
      out += *bytes;
    } else {
      if (v) plan::append_value_text(*v, out);
      out += o.line_ending;
    }
  }
  return out;
}

Result<std::string> gzip_payload(std::string_view data) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // wrapper.
  if (deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return make_error("gzip: cannot start the compressor");
  // Set up only after the initialisation succeeded, so deflateEnd runs on each later return and
  // not on a stream that never started.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, deflateEnd);
  gz_header header{};
  header.os = 255;  // "unknown": the same bytes whatever system wrote them
  header.time = 0;
  // The header has to be set after the initialisation and before the first deflate call. With a
  // time of 0 the output does not depend on when it was made.
  if (deflateSetHeader(&stream, &header) != Z_OK) return make_error("gzip: cannot set the header");
  std::string out;
  // Room for the worst case, so that a single deflate call with Z_FINISH can complete. Anything
  // but Z_STREAM_END is therefore an error and not a request for more space.
  out.resize(deflateBound(&stream, static_cast<uLong>(data.size())) + 32);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  if (rc != Z_STREAM_END) return make_error(fmt::format("gzip: {}", stream.msg ? stream.msg : zError(rc)));
  // Cuts the worst-case buffer down to the bytes produced.
  out.resize(stream.total_out);
  return out;
}

// Builds an archive with one entry wholly in memory. Ownership follows libzip: a source belongs to
// the archive once opening or adding has succeeded, and until then it must be freed here.
Result<std::string> zip_payload(std::string_view data, const std::string& entry_name) {
  zip_error_t error;
  zip_error_init(&error);
  // The text is taken by value, so it has been copied out of the error object before that object
  // is released.
  auto fail = [&](std::string text) {
    zip_error_fini(&error);
    return make_error(fmt::format("zip: {}", text));
  };
  zip_source_t* archive_source = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!archive_source) return fail(zip_error_strerror(&error));
  zip_t* archive = zip_open_from_source(archive_source, ZIP_TRUNCATE, &error);
  if (!archive) {
    std::string text = zip_error_strerror(&error);
    zip_source_free(archive_source);
    return fail(text);
  }
  // The archive's bytes stay in the source after the archive is closed.
  zip_source_keep(archive_source);
  // Gives back the extra reference on each return below. Without that reference, closing or
  // discarding the archive would free the source along with it.
  std::unique_ptr<zip_source_t, void (*)(zip_source_t*)> kept(archive_source, zip_source_free);
  // The final 0 leaves the data with the caller and libzip reads it when the archive is closed, so
  // data must stay valid until then.
  zip_source_t* entry = zip_source_buffer(archive, data.data(), data.size(), 0);
  if (!entry || zip_file_add(archive, entry_name.c_str(), entry, ZIP_FL_ENC_UTF_8) < 0) {
    // The message belongs to the archive and is copied before zip_discard frees it.
    std::string text = zip_strerror(archive);
    if (entry) zip_source_free(entry);
    zip_discard(archive);
    return fail(text);
  }
  // The entry is compressed and written here. After a failed close the archive is still open, so
  // it has to be discarded.
  if (zip_close(archive) < 0) {
    std::string text = zip_strerror(archive);
    zip_discard(archive);
    return fail(text);
  }
  if (zip_source_open(archive_source) < 0) return fail(zip_error_strerror(zip_source_error(archive_source)));
  std::string out;
  char chunk[65536];
  for (;;) {
    const zip_int64_t n = zip_source_read(archive_source, chunk, sizeof chunk);
    if (n < 0) {
      std::string text = zip_error_strerror(zip_source_error(archive_source));
      zip_source_close(archive_source);
      return fail(text);
    }
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  zip_source_close(archive_source);
  zip_error_fini(&error);
  return out;
}

// Fills in the tokens of a file name: with run id 42, 'export_{run_id}.csv' becomes
// 'export_42.csv'. {timestamp} is the Unix time in whole seconds. If the local time cannot be
// read, the two date tokens become empty.
std::string expand_file_name_tokens(std::string name, std::string_view run_id) {
  const std::uint64_t seconds = wall_clock::unix_time_ms() / 1000;
  std::string date, date_time;
  if (auto now = wall_clock::local_now()) {
    date = datetime::format(now->local, "%Y-%m-%d").value_or("");
    date_time = datetime::format(now->local, "%Y%m%d_%H%M%S").value_or("");
  }
  replace_every(name, "{date}", date);
  replace_every(name, "{datetime}", date_time);
  replace_every(name, "{timestamp}", std::to_string(seconds));
  // Replaced last, so a token spelled inside the run id stays as it is.
  replace_every(name, "{run_id}", run_id);
  return name;
}

// Without a file name the remote path is the complete target and its tokens are not expanded.
// Otherwise it is a directory whose trailing slashes are dropped: '/out//' and 'a.csv' give
// '/out/a.csv', and '/' gives '/a.csv'.
std::string build_target_path(std::string_view remote_path, std::string_view file_name, std::string_view run_id) {
  if (file_name.empty()) return std::string(remote_path);
  while (remote_path.ends_with('/')) remote_path.remove_suffix(1);
  return fmt::format("{}/{}", remote_path, expand_file_name_tokens(std::string(file_name), run_id));
}

// A path without a slash is returned whole, and one that ends in a slash gives an empty name.
std::string path_file_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A suffix already there is not doubled. The comparison is case-sensitive, so with gzip 'a.gz'
// stays and 'a.GZ' becomes 'a.GZ.gz'.
std::string with_compression_suffix(std::string path, std::string_view compression) {
  if (compression == "gzip" && !path.ends_with(".gz")) path += ".gz";
  else if (compression == "zip" && !path.ends_with(".zip")) path += ".zip";
  return path;
}

std::string numbered_file_name(std::string_view path, std::uint64_t n) { return files::make_numbered_path(path, n); }

}  // namespace velmora::nodes::sink_ftp
