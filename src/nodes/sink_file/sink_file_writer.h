#pragma once
// One open output file of a sink_file node. Its bytes go to a temporary file beside the final
// name and are renamed onto it only when the file is complete, so a run that fails or is
// interrupted never leaves a file that looks finished; appending instead extends the file in
// place and cuts it back to its old length when the run fails. Either way the bytes are synced
// to the disk before the file counts as complete.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/result.h"
#include "formats/text_encoding.h"
#include "formats/xlsx_sheet_writer.h"
#include "nodes/sink_file/sink_file_paths.h"
#include "nodes/sink_file/sink_file_settings.h"
#include "plan/column_resolver.h"
#include "plan/row.h"

namespace velmora::nodes::sink_file {

struct WrittenFileRecord {
  std::string file_path;
  std::uint64_t rows_written = 0;
  std::uint64_t bytes_written = 0;
  std::uint64_t duration_ms = 0;
};

// Brings a written file's bytes to the disk before the file is reported complete; a test puts
// a failing one in its place.
inline int (*sync_sink_file)(int fd) = ::fsync;

// The names of a record and where to find their values: a fixed column list with its
// position cache, or (resolver null) names looked up in each row.
struct RecordColumns {
  const std::vector<std::string>* names = nullptr;
  plan::ColumnResolver* resolver = nullptr;
};

class SinkFileWriter {
 public:
  static Result<std::unique_ptr<SinkFileWriter>> open(const SinkFileSettings& settings, SettledPath path);
  ~SinkFileWriter();  // not finished: the file is not completed (see above)
  SinkFileWriter(const SinkFileWriter&) = delete;
  SinkFileWriter& operator=(const SinkFileWriter&) = delete;

  Result<void> write_row(const plan::Row& row, const RecordColumns& columns);
  Result<WrittenFileRecord> finish();

  const std::string& path() const { return path_; }
  std::uint64_t rows_written() const { return rows_written_; }
  std::uint64_t bytes_written() const { return bytes_written_; }
  std::uint64_t unrepresentable_chars() const { return unrepresentable_chars_; }
  std::uint64_t replaced_xml_chars() const { return replaced_xml_chars_; }

 private:
  explicit SinkFileWriter(const SinkFileSettings& settings) : s_(settings) {}
  Result<void> write_text(std::string_view text);
  Result<void> write_bytes(std::string_view bytes);
  Result<void> flush_buffer();
  void start_writeback();
  Result<void> sync_file(int fd);
  // A record is laid out straight into the output buffer when its bytes need no conversion,
  // otherwise into the line buffer that the encoder converts; end_record counts and flushes.
  std::string& begin_record();
  Result<void> end_record();
  Result<void> write_header(const RecordColumns& columns);
  const std::vector<std::ptrdiff_t>& column_positions(const plan::Row& row, const RecordColumns& columns);
  void append_csv_record(std::string& out, const plan::Row& row, const RecordColumns& columns);
  bool append_plain_csv_record(std::string& out, const plan::Row& row, const std::vector<std::ptrdiff_t>& positions);
  void append_xml_record(std::string& out, const plan::Row& row, const RecordColumns& columns);
  Result<void> write_excel_row(const plan::Row& row, const RecordColumns& columns);
  Result<void> write_field(const plan::Row& row);
  void abandon();

  const SinkFileSettings& s_;
  std::string path_;          // final
  std::string temp_path_;     // written here, renamed onto path_ when complete; empty when appending
  bool reserved_ = false;     // path_ was created empty by this writer
  bool append_created_ = false;
  std::uint64_t append_start_ = 0;  // the length of the file appended to
  int fd_ = -1;
  std::uint64_t file_end_ = 0;         // where the next write lands in the file
  std::uint64_t writeback_from_ = 0;   // the start of the bytes not yet sent towards the disk
  bool early_writeback_ = true;        // false once the file refuses it (a pipe, a device)
  std::unique_ptr<formats::XlsxSheetWriter> workbook_;
  formats::OutputEncoding encoding_ = formats::OutputEncoding::utf8;
  std::string delimiter_;  // UTF-8
  bool plain_csv_ = false;  // records of texts and integers may take append_plain_csv_record
  std::string buffer_;
  std::size_t record_start_ = 0;  // where the record being laid out starts in buffer_
  std::string line_buffer_;
  std::string value_buffer_;
  // Where each fixed column sits in rows of positions_schema_ (-1: those rows lack it).
  std::vector<std::ptrdiff_t> positions_;
  plan::RowSchemaPtr positions_schema_;
  const plan::ColumnResolver* positions_resolver_ = nullptr;
  std::vector<std::string> xml_elements_;     // the element names of xml_elements_for_
  std::vector<std::string> xml_elements_for_;
  std::chrono::steady_clock::time_point opened_at_;
  std::uint32_t next_excel_row_ = 0;
  std::uint64_t rows_written_ = 0;
  std::uint64_t bytes_written_ = 0;
  std::uint64_t unrepresentable_chars_ = 0;
  std::uint64_t replaced_xml_chars_ = 0;
  bool was_empty_ = true;
  bool header_done_ = false;
  bool first_record_ = true;
  bool finished_ = false;
};

// Strict base64 of a field's text after every white-space character is removed.
Result<std::string> decode_base64_field(std::string_view text);

}  // namespace velmora::nodes::sink_file
