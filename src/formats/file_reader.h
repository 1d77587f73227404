#pragma once
// The one function that turns a file into rows, whatever its format. It is blocking work:
// callers run it on the blocking pool, one file at a time. Rows go to the caller's callback
// one by one under a row budget the caller owns and keeps across files.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "formats/file_format_spec.h"
#include "plan/column_resolver.h"
#include "plan/merge_plan.h"
#include "plan/row.h"

namespace velmora::formats {

// Answers true to go on, false to stop reading (an ordinary end, not a failure). The row is
// handed on by reference, so that it is moved once, into wherever the callback keeps it.
using FileRowCallback = std::function<bool(plan::Row&&)>;

// Reads `path` by `format` (ASCII letters compared lower-cased): "csv", "tsv", "txt",
// "text", "jsonl", "ndjson", "json", "xml", "xls", "xlsx", "xlsm", "xlsb", "ods", "excel",
// "binary", "pdf_binary". `remaining` is lowered by one for every row the callback accepts
// and the read ends when it reaches 0; at 0 on entry no row is delivered (the file is still
// opened, so open failures are reported). Warnings are appended, also before a failure.
// A format without a reader fails with "format '{}' is not available" before the file is
// touched.
Result<void> read_file_rows(const std::string& path, std::string_view format, const FileFormatSpec& spec,
                            std::uint64_t& remaining, const FileRowCallback& on_row,
                            std::vector<std::string>& warnings);
// The same with the spec's own format.
Result<void> read_file_rows(const std::string& path, const FileFormatSpec& spec, std::uint64_t& remaining,
                            const FileRowCallback& on_row, std::vector<std::string>& warnings);

// "col_{position}", the position counted from 0.
std::string generated_column_name(std::size_t position);

struct RenamedHeaders {
  std::vector<std::string> names;
  std::vector<std::string> renames;  // "{old} → {new}"
  std::uint64_t candidates_tried = 0;  // names formed while searching: linear in the names
};
// A name already taken becomes "{name}_{n}" for the first n from 2 that is neither taken
// nor among the names as read.
RenamedHeaders rename_duplicate_headers(std::vector<std::string> names);
// Header cells as read (after trimming): empty ones named by position, duplicates renamed;
// a warning is appended when something was renamed.
std::vector<std::string> finish_header_names(std::vector<std::string> cells, std::vector<std::string>& warnings);

// The declared fields of a tabular file, prepared once per file: column positions are
// resolved once per row schema and output rows built through one cached merge plan.
struct FileFieldSelector {
  plan::ColumnResolver source;
  plan::MergePlan output;
};
FileFieldSelector build_file_field_selector(const std::vector<FieldType>& fields);
// Without declared fields the row as read; otherwise exactly the declared fields, typed.
plan::Row apply_file_fields(FileFieldSelector& selector, plan::Row row, const std::vector<FieldType>& fields);

// The row contract every reader follows: a stop answer ends the read without counting the
// row; an accepted row lowers the budget.
class RowDelivery {
 public:
  RowDelivery(std::uint64_t& remaining, const FileRowCallback& on_row) : remaining_(remaining), on_row_(on_row) {}
  // Whether the reader may go on: false once the callback said stop or the budget ran out.
  bool deliver(plan::Row&& row) {
    if (!on_row_(std::move(row))) {
      stopped_ = true;
      return false;
    }
    --remaining_;
    return remaining_ > 0;
  }
  bool open() const { return !stopped_ && remaining_ > 0; }

 private:
  std::uint64_t& remaining_;
  const FileRowCallback& on_row_;
  bool stopped_ = false;
};

}  // namespace velmora::formats
