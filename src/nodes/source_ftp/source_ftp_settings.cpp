/*
 * Turns a node's props into one checked settings value, and supplies the listing order and file
 * fields that go with it. Reading runs top to bottom: a bad format, compression or missing
 * directory ends it with an error, while a refusal of the reader's own format is stored inside the
 * settings for the caller to inspect. Sorting and field stamping keep no state and work on the
 * entries and row passed in.
 */
#include "nodes/source_ftp/source_ftp_settings.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/text.h"

namespace velmora::nodes::source_ftp {
namespace {

using connectors::RemoteFileEntry;

// Names accepted in the fileFormat prop, compared after lower-casing. The two lists below are
// instead matched against the format name found in the parsed spec, so they hold names such as
// "xlsx" and "ndjson" that are refused here.
constexpr std::array<std::string_view, 9> kFormats = {"raw",  "csv",   "tsv",   "xml",   "text",
                                                      "json", "excel", "jsonl", "binary"};

// Formats whose declared fields are kept by read_ftp_file_format.
constexpr std::array<std::string_view, 8> kTabularFormats = {"csv", "tsv", "xls", "ods", "xlsx", "xlsm", "xlsb", "excel"};
constexpr std::array<std::string_view, 8> kUntypedFormats = {"xml",   "txt",    "json",   "text",
                                                             "jsonl", "ndjson", "binary", "pdf_binary"};

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Entries with a modification time first, in the given direction; the others keep their
// listing order after them.
template <class Less>
void sort_by_modified(std::vector<RemoteFileEntry>& entries, Less less) {
  std::stable_sort(entries.begin(), entries.end(), [&](const RemoteFileEntry& a, const RemoteFileEntry& b) {
    // Keeps the ordering strict: a dated entry precedes an undated one, and two undated entries
    // count as equal, so the stable sort leaves them as listed. The early return also guards the
    // dereferences below.
    if (!a.modified_at || !b.modified_at) return a.modified_at.has_value() && !b.modified_at.has_value();
    // Compares the times as text, so the order is that of the strings themselves.
    return less(*a.modified_at, *b.modified_at);
  });
}

}  // namespace

Result<SourceFtpSettings> read_source_ftp_settings(const plan::NodeSpec& spec) {
  if (!spec.resource().is_object()) return make_error(std::string(kNoFtpResource));
  // The member initialisers double as fallbacks: most reads below pass the current member as the
  // default for a missing prop.
  SourceFtpSettings s;
  s.file_format = text::ascii_lower(plan::read_prop_text(spec, "fileFormat", s.file_format));
  if (!is_one_of(kFormats, s.file_format))
    return make_error(fmt::format(
        "format '{}' is not available — choose raw, text, CSV, TSV, Excel, JSON, JSON Lines, XML or binary",
        s.file_format));

  s.compression = plan::read_prop_text(spec, "compression", s.compression);
  if (s.compression != "none" && s.compression != "gzip" && s.compression != "zip")
    return make_error(fmt::format("compression '{}' is not supported (use none, gzip or zip)", s.compression));

  s.after_fetch = plan::read_prop_text(spec, "afterFetch", s.after_fetch);
  s.archive_path = plan::read_prop_text(spec, "archivePath", "");
  if (s.after_fetch == "move" && s.archive_path.empty())
    return make_error("'Move' after processing needs the archive directory");

  s.on_file_error = plan::read_prop_text(spec, "onFileError", s.on_file_error);
  s.error_path = plan::read_prop_text(spec, "errorPath", "");
  if (s.on_file_error == "move_error" && s.error_path.empty())
    return make_error("'Move to error directory' needs the error directory");

  std::string pattern = plan::read_prop_text(spec, "filePattern", "");
  // An empty pattern leaves the optional unset, so callers see "no pattern" rather than a pattern
  // of no characters.
  if (!pattern.empty()) s.file_pattern = std::move(pattern);
  s.remote_path = plan::read_prop_text(spec, "remotePath", s.remote_path);
  s.recursive = plan::read_prop_bool(spec, "recursive", false);
  s.list_files = plan::read_prop_text(spec, "outputMode", "content") == "list_files";
  const std::string fetch_mode = plan::read_prop_text(spec, "fetchMode", "list");
  s.watch = fetch_mode == "watch";
  s.continuous = fetch_mode == "continuous";
  s.poll_interval = read_poll_interval(spec);
  s.encoding = plan::read_prop_text(spec, "encoding", s.encoding);
  s.file_order = plan::read_prop_text(spec, "fileOrder", s.file_order);
  s.max_files = plan::read_prop_unsigned(spec, "maxFiles", 0);
  s.resource = connectors::read_ftp_resource(spec);
  // Zero stands for "not given" and keeps the timeout read with the resource. This has to follow
  // the resource read, which would otherwise overwrite it.
  if (std::uint64_t timeout = plan::read_prop_unsigned(spec, "connectTimeout", 0); timeout != 0)
    s.resource.connect_timeout = timeout;
  s.state_file = plan::read_prop_text(spec, "stateFile", "");
  // In raw or list mode reader_format stays a successful result holding a null pointer, so success
  // alone does not mean there is a reader to dereference.
  if (s.file_format != "raw" && !s.list_files) {
    auto format = read_ftp_file_format(spec, s.file_format);
    if (format) {
      s.reader_format = std::make_shared<const formats::FileFormatSpec>(std::move(*format));
    } else {
      s.reader_format = std::move(format).take_error();
    }
  }
  return s;
}

std::uint64_t read_poll_interval(const plan::NodeSpec& spec) {
  // The floor applies after the default: a missing prop gives 30, while 0 or 2 gives 5.
  return std::max<std::uint64_t>(plan::read_prop_unsigned(spec, "pollInterval", 30), 5);
}

Result<formats::FileFormatSpec> read_ftp_file_format(const plan::NodeSpec& spec, std::string_view format) {
  auto parsed = formats::parse_file_format_spec(spec, format);
  if (!parsed) return parsed;
  if (is_one_of(kTabularFormats, parsed->format)) return parsed;
  if (is_one_of(kUntypedFormats, parsed->format)) {
    // With the declarations gone, these formats carry no field list into the reader.
    parsed->fields.clear();
    return parsed;
  }
  return make_error(fmt::format("format '{}' is not available", parsed->format));
}

void sort_remote_files(std::vector<RemoteFileEntry>& entries, std::string_view file_order) {
  if (entries.size() < 2) return;
  // std::string compares through char_traits<char>, which orders bytes as unsigned values.
  if (file_order == "name_desc") {
    // Swapping the operands reverses the order and keeps the comparison strict, so equal paths
    // stay in listing order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const RemoteFileEntry& a, const RemoteFileEntry& b) { return b.path < a.path; });
  } else if (file_order == "date_asc") {
    sort_by_modified(entries, std::less<std::string>());
  } else if (file_order == "date_desc") {
    sort_by_modified(entries, std::greater<std::string>());
  } else if (file_order == "size_asc") {
    std::stable_sort(entries.begin(), entries.end(), [](const RemoteFileEntry& a, const RemoteFileEntry& b) {
      // Equal sizes fall back to the path: sizes 5 at "/b", 5 at "/a" and 3 at "/c" come out as
      // "/c", "/a", "/b".
      return a.size != b.size ? a.size < b.size : a.path < b.path;
    });
  } else {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const RemoteFileEntry& a, const RemoteFileEntry& b) { return a.path < b.path; });
  }
}

void add_file_info_fields(plan::Row& row, std::string_view file_name, const RemoteFileEntry& entry) {
  plan::put_row_field(row, "_filename", plan::Value::string(std::string(file_name)));
  plan::put_row_field(row, "_filepath", plan::Value::string(entry.path));
  plan::put_row_field(row, "_filesize", plan::Value::integer(static_cast<std::int64_t>(entry.size)));
  plan::put_row_field(row, "_modified_at",
                      entry.modified_at ? plan::Value::string(*entry.modified_at) : plan::Value::null());
}

}  // namespace velmora::nodes::source_ftp
