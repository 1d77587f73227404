#include "nodes/source_ftp/fetched_file_decompression.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <zip.h>
#include <zlib.h>

#include "formats/zip_package.h"

namespace velmora::nodes::source_ftp {
namespace {

constexpr std::size_t kInputChunk = 32 * 1024;
constexpr std::size_t kOutputChunk = 64 * 1024;

bool starts_gzip_member(std::string_view data) {
  return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1f && static_cast<unsigned char>(data[1]) == 0x8b;
}

// Every member of the stream, one after the other, as the gzip tool decodes them; bytes after
// the last member that do not start another one are refused rather than silently dropped.
Result<std::string> gunzip(std::string_view data, std::uint64_t max_output) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return make_error("not a valid gzip file: out of memory");
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, inflateEnd);
  auto fail = [&](std::string_view why) { return make_error(fmt::format("not a valid gzip file: {}", why)); };
  if (!starts_gzip_member(data)) return fail("invalid gzip header");

  std::string out;
  std::size_t consumed = 0;
  for (;;) {
    const std::size_t chunk = std::min(kInputChunk, data.size() - consumed);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + consumed));
    stream.avail_in = static_cast<uInt>(chunk);
    int rc = Z_OK;
    do {
      const std::size_t before = out.size();
      out.resize(before + kOutputChunk);
      stream.next_out = reinterpret_cast<Bytef*>(out.data() + before);
      stream.avail_out = static_cast<uInt>(kOutputChunk);
      rc = inflate(&stream, Z_NO_FLUSH);
      out.resize(before + kOutputChunk - stream.avail_out);
      if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR)
        return fail(stream.msg != nullptr ? stream.msg : zError(rc));
      if (out.size() > max_output)
        return make_error(fmt::format("gzip file: {}", formats::decompressed_size_fault(max_output)));
    } while (stream.avail_out == 0 && rc != Z_STREAM_END);
    consumed += chunk - stream.avail_in;

    if (rc == Z_STREAM_END) {
      const std::string_view rest = data.substr(consumed);
      if (rest.empty()) return out;
      if (!starts_gzip_member(rest)) return fail("unexpected data after the end of the gzip stream");
      inflateReset(&stream);
    } else if (consumed == data.size()) {
      return fail("unexpected end of file");
    }
  }
}

std::string gunzipped_name(std::string_view name) {
  if (name.size() >= 3 && name.ends_with(".gz")) return std::string(name.substr(0, name.size() - 3));
  if (name.size() >= 5 && name.ends_with(".gzip")) return std::string(name.substr(0, name.size() - 5));
  return std::string(name);
}

std::string zip_error_text(zip_error_t* error) { return zip_error_strerror(error); }

Result<std::vector<FetchedFile>> unzip(std::string data, std::uint64_t max_output) {
  zip_error_t error;
  zip_error_init(&error);
  // The source borrows the bytes; they stay alive in `data` until the archive is closed.
  zip_source_t* source = zip_source_buffer_create(data.data(), data.size(), 0, &error);
  if (source == nullptr) {
    std::string message = fmt::format("not a valid zip file: {}", zip_error_text(&error));
    zip_error_fini(&error);
    return make_error(std::move(message));
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    zip_source_free(source);
    std::string message = fmt::format("not a valid zip file: {}", zip_error_text(&error));
    zip_error_fini(&error);
    return make_error(std::move(message));
  }
  zip_error_fini(&error);
  std::unique_ptr<zip_t, void (*)(zip_t*)> archive_guard(archive, zip_discard);

  std::vector<FetchedFile> files;
  std::uint64_t held = 0;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_file_t* member = zip_fopen_index(archive, index, 0);
    if (member == nullptr) return make_error(fmt::format("zip entry {}: {}", i, zip_strerror(archive)));
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> member_guard(member, zip_fclose);

    const char* raw_name = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
    const std::string_view entry_name = raw_name != nullptr ? raw_name : "";
    if (entry_name.ends_with('/') || entry_name.ends_with('\\')) continue;
    const auto slash = entry_name.rfind('/');
    std::string produced(slash == std::string_view::npos ? entry_name : entry_name.substr(slash + 1));

    auto content = formats::read_zip_member(archive, index, member, max_output - held);
    if (!content) return make_error(fmt::format("zip entry '{}': {}", produced, content.error()));
    if (!*content)
      return make_error(
          fmt::format("zip entry '{}': the archive holds {}", produced, formats::decompressed_size_fault(max_output)));
    held += (*content)->size();
    files.push_back(FetchedFile{std::move(produced), std::move(**content)});
  }
  return files;
}

}  // namespace

Result<std::vector<FetchedFile>> decompress_fetched_file(std::string_view compression, std::string_view name,
                                                         std::string data, std::uint64_t max_output) {
  if (compression == "zip") return unzip(std::move(data), max_output);
  if (compression == "gzip") {
    auto decoded = gunzip(data, max_output);
    if (!decoded) return std::move(decoded).take_error();
    std::vector<FetchedFile> files;
    files.push_back(FetchedFile{gunzipped_name(name), std::move(*decoded)});
    return files;
  }
  std::vector<FetchedFile> files;
  files.push_back(FetchedFile{std::string(name), std::move(data)});
  return files;
}

}  // namespace velmora::nodes::source_ftp
