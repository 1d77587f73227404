#include "formats/binary_reader.h"

#include <array>

#include "base/base64.h"
#include "base/hex.h"
#include "base/text.h"
#include "formats/line_source.h"

namespace velmora::formats {

namespace {

struct MimeEntry {
  std::string_view extension;
  std::string_view type;
};
constexpr std::array<MimeEntry, 15> kMimeTypes{{
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"xml", "application/xml"},
    {"json", "application/json"},
    {"csv", "text/csv"},
    {"txt", "text/plain"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"", "application/octet-stream"},
}};

}  // namespace

std::string_view binary_mime_type(std::string_view path) {
  std::size_t dot = path.rfind('.');
  std::string extension = text::ascii_lower(dot == std::string_view::npos ? path : path.substr(dot + 1));
  for (const auto& entry : kMimeTypes)
    if (!entry.extension.empty() && entry.extension == extension) return entry.type;
  return kMimeTypes.back().type;
}

Result<void> read_binary_file(const std::string& path, const FileFormatSpec& spec, bool is_pdf,
                              std::uint64_t& remaining, const FileRowCallback& on_row) {
  auto bytes = read_whole_file(path, "cannot read ");
  if (!bytes) return std::move(bytes).take_error();
  if (remaining == 0) return {};
  static const plan::RowSchemaPtr schema = plan::build_row_schema({"data", "mime_type", "size"});
  std::vector<plan::Value> values;
  values.reserve(3);
  values.push_back(plan::Value::string(spec.binary_hex ? hex::encode_lower(*bytes) : base64::encode(*bytes)));
  values.push_back(plan::Value::string(std::string(is_pdf ? "application/pdf" : binary_mime_type(path))));
  values.push_back(plan::Value::integer(static_cast<std::int64_t>(bytes->size())));
  RowDelivery(remaining, on_row).deliver(plan::Row(schema, std::move(values)));
  return {};
}

}  // namespace velmora::formats
