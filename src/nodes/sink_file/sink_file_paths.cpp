#include "nodes/sink_file/sink_file_paths.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/numbered_path.h"
#include "base/text.h"
#include "base/text_file.h"
#include "base/uuid.h"
#include "plan/value.h"

namespace velmora::nodes::sink_file {
namespace {

namespace fs = std::filesystem;

void replace_every(std::string& text, std::string_view token, std::string_view by) {
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + by.size()))
    text.replace(at, token.size(), by);
}

bool kept_in_partition_name(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
           c == '.' || c == '=' || c == '_';
  }
  return text::is_alphabetic(c) || text::is_numeric(c);
}

Result<void> create_parent_folders(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  if (fs::exists(parent, ec)) return {};
  fs::create_directories(parent, ec);
  if (ec) return make_error(fmt::format("cannot create folder '{}': {}", parent.string(), ec.message()));
  return {};
}

enum class ExclusiveCreate { created, exists, failed };

// Creates the file empty, only when no file (or link) of that name exists.
ExclusiveCreate create_exclusive_placeholder(const std::string& path, int& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    ::close(fd);
    return ExclusiveCreate::created;
  }
  error = errno;
  return error == EEXIST ? ExclusiveCreate::exists : ExclusiveCreate::failed;
}

std::string cannot_create_message(const std::string& path, int error) {
  return fmt::format("cannot create '{}': {}", path, files::system_error_text(error));
}

}  // namespace

std::string sanitize_partition_value(std::string_view value) {
  std::string mapped;
  mapped.reserve(value.size());
  for (std::size_t pos = 0; pos < value.size();) {
    const std::size_t start = pos;
    const char32_t c = text::next_scalar(value, pos);
    if (kept_in_partition_name(c)) mapped.append(value.substr(start, pos - start));
    else mapped.push_back('_');
  }
  std::string out;
  const std::string_view trimmed = text::trim(mapped);
  out.reserve(trimmed.size());
  for (std::size_t i = 0; i < trimmed.size();) {
    if (trimmed.compare(i, 2, "..") == 0) {
      out.push_back('_');
      i += 2;
    } else {
      out.push_back(trimmed[i++]);
    }
  }
  if (out.empty()) out = "_empty";
  return out;
}

std::optional<std::string> date_partition_key(std::string_view text, const std::string& date_format) {
  const std::string_view trimmed = text::trim(text);
  std::optional<datetime::LocalDateTime> when;
  if (auto rfc = datetime::parse_rfc3339(trimmed)) when = rfc->local;
  static constexpr std::string_view kDateTimeForms[] = {"%Y-%m-%d %H:%M:%S%.f", "%Y-%m-%dT%H:%M:%S%.f",
                                                        "%Y-%m-%d %H:%M", "%Y-%m-%dT%H:%M"};
  for (std::string_view form : kDateTimeForms) {
    if (when) break;
    when = datetime::parse_datetime_with_format(trimmed, form);
  }
  if (!when) when = datetime::parse_date_with_format(trimmed, "%Y-%m-%d");
  if (!when) return std::nullopt;
  return datetime::format(*when, date_format);
}

std::string row_partition_key(const PartitionMode& mode, const plan::Row& row, bool& unknown_date) {
  unknown_date = false;
  const plan::Value* value = plan::get_row_field(row, mode.field);
  if (mode.kind == PartitionMode::Kind::field)
    return sanitize_partition_value(value ? plan::value_to_text(*value) : std::string());
  if (value) {
    if (auto key = date_partition_key(plan::value_to_text(*value), mode.date_format)) return *key;
  }
  unknown_date = true;
  return "_unknown";
}

std::string expand_file_name_template(std::string_view path, const std::string* key,
                                      const datetime::LocalDateTime& started_at) {
  std::string out(path);
  if (out.find("${date}") != std::string::npos) replace_every(out, "${date}", datetime::write_date(started_at));
  if (out.find("${datetime}") != std::string::npos)
    replace_every(out, "${datetime}", datetime::format(started_at, "%Y-%m-%d_%H-%M-%S").value_or(""));
  for (std::size_t at = out.find("${uuid}"); at != std::string::npos; at = out.find("${uuid}", at)) {
    const std::string id = ids::random_uuid_v4();
    out.replace(at, 7, id);
    at += id.size();
  }
  if (key == nullptr) return out;
  if (out.find("${partition}") != std::string::npos) {
    replace_every(out, "${partition}", *key);
    return out;
  }
  // The key joins the file name: the part after the last separator of either kind.
  const std::size_t sep = out.find_last_of("/\\");
  const std::size_t name_start = sep == std::string::npos ? 0 : sep + 1;
  const std::size_t dot = out.find('.', name_start);
  const std::string insert = "_" + *key;
  if (dot != std::string::npos && dot != name_start) out.insert(dot, insert);
  else out += insert;
  return out;
}

Result<SettledPath> settle_sink_path(const std::string& path, WriteMode mode) {
  SettledPath settled{path, false};
  if (path.find("${seq}") != std::string::npos) {
    // Each candidate is taken by creating it exclusively, so two writers never share a number.
    constexpr std::uint64_t kLastSeq = 999999;
    for (std::uint64_t n = 1; n <= kLastSeq; ++n) {
      std::string candidate = path;
      replace_every(candidate, "${seq}", std::to_string(n));
      settled.path = candidate;
      if (n == kLastSeq) break;
      if (auto made = create_parent_folders(candidate); !made) return make_error(made.error());
      int error = 0;
      const ExclusiveCreate got = create_exclusive_placeholder(candidate, error);
      if (got == ExclusiveCreate::created) {
        settled.reserved = true;
        return settled;
      }
      if (got == ExclusiveCreate::failed) return make_error(cannot_create_message(candidate, error));
    }
  }
  if (auto made = create_parent_folders(settled.path); !made) return make_error(made.error());
  if (mode != WriteMode::create_new && mode != WriteMode::error) return settled;
  int error = 0;
  ExclusiveCreate got = create_exclusive_placeholder(settled.path, error);
  if (got == ExclusiveCreate::created) {
    settled.reserved = true;
    return settled;
  }
  if (got == ExclusiveCreate::failed) return make_error(cannot_create_message(settled.path, error));
  if (mode == WriteMode::error)
    return make_error(fmt::format("file '{}' already exists (write mode 'error')", settled.path));
  for (std::uint64_t n = 1; n <= 9999; ++n) {
    std::string candidate = files::make_numbered_path(settled.path, n);
    got = create_exclusive_placeholder(candidate, error);
    if (got == ExclusiveCreate::created) return SettledPath{std::move(candidate), true};
    if (got == ExclusiveCreate::failed) return make_error(cannot_create_message(candidate, error));
  }
  return make_error(fmt::format("no free name for '{}'", settled.path));
}

}  // namespace velmora::nodes::sink_file
