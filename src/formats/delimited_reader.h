#pragma once
// Line-oriented text formats: delimited records ("csv", "tsv") with their quoting rules,
// header handling and the ragged-record report, and plain text lines ("txt", "text").
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "formats/file_format_spec.h"
#include "formats/file_reader.h"
#include "formats/line_source.h"

namespace velmora::formats {

Result<void> read_delimited_rows(const std::string& path, const FileFormatSpec& spec, std::uint64_t& remaining,
                                 const FileRowCallback& on_row, std::vector<std::string>& warnings);

// The values of one record that starts with `record` (a line holding the quote character).
// A quoted field left open at the end of the text continues on the next line of the source,
// joined by one LF; the end of the file inside it fails with "unterminated quoted field at
// the end of the file".
Result<void> parse_delimited_record(std::string record, const FileFormatSpec& spec, LineSource& source,
                                    std::vector<std::string>& values);

// Lines numbered from 1, the first `skip` dropped, while the delivery is open: `make_row`
// turns a line into a row, nothing (the line is dropped) or a failure that ends the read. The
// line is the source's own bytes, valid during the call.
using NumberedLineRow = std::function<Result<std::optional<plan::Row>>(std::string_view line, std::uint64_t number)>;
Result<void> read_numbered_lines(const std::string& path, std::string_view encoding, std::uint64_t skip,
                                 RowDelivery& delivery, const NumberedLineRow& make_row);

// One row per line, blank ones included: `line` as read and `line_number` from 1; the first
// `skip_rows` lines are dropped but still numbered.
Result<void> read_text_lines(const std::string& path, const FileFormatSpec& spec, std::uint64_t& remaining,
                             const FileRowCallback& on_row);

}  // namespace velmora::formats
