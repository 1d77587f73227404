/*
 * Writes the contents of a fetched file, given as bytes in memory, into numbered folders on disk
 * and returns the names and paths. decompress_fetched_file picks the route: unzip creates one
 * ProducedFile per archived file, while gzip and plain data fill a single one. Each ProducedFile
 * goes through create, write and finish in that order, and finish hands over its list entry. The
 * gzip and zip routes check a shared output limit as they go, and a failure drops the list but
 * leaves the files on disk.
 */
#include "nodes/source_ftp/fetched_file_decompression.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <zip.h>
#include <zlib.h>

#include "base/diagnostics.h"
#include "base/text_file.h"
#include "formats/zip_package.h"

namespace velmora::nodes::source_ftp {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kInputChunk = 32 * 1024;
constexpr std::size_t kOutputChunk = 64 * 1024;

// A produced file's name as a single component of its folder: names from a remote listing or
// an archive never reach outside it.
std::string local_copy_name(std::string_view name) {
  // These names would stand for the folder itself or its parent. In other names the slashes are
  // replaced, so "a/b.csv" becomes "a_b.csv".
  if (name.empty() || name == "." || name == "..") return "file";
  std::string safe(name);
  std::replace(safe.begin(), safe.end(), '/', '_');
  return safe;
}

Error copy_fault(int error_number) {
  return make_error(fmt::format("temporary copy: {}", files::system_error_text(error_number)));
}

// One produced file while its bytes are written: "{folder}/{index}/{name}", the numbered
// folder keeping apart the files of one name an archive may hold. The file keeps its own name
// because readers go by its extension.
class ProducedFile {
 public:
  // Each index can be used once per folder, because mkdir fails on a directory that exists. The
  // entry keeps the name as given, while the path uses the reduced one.
  static Result<std::unique_ptr<ProducedFile>> create(const fs::path& folder, std::size_t index, std::string name) {
    const fs::path own = folder / std::to_string(index);
    if (::mkdir(own.c_str(), 0700) != 0) return copy_fault(errno);
    std::string path = (own / local_copy_name(name)).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return copy_fault(errno);
    // The path was built from the name above, so the name may be moved away here. The constructor
    // is private, which rules out make_unique.
    return std::unique_ptr<ProducedFile>(new ProducedFile(fd, FetchedFile{std::move(name), std::move(path)}));
  }
  // Closes the descriptor when finish was not reached; the partly written file stays in the
  // folder.
  ~ProducedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ProducedFile(const ProducedFile&) = delete;
  ProducedFile& operator=(const ProducedFile&) = delete;

  Result<void> write(std::string_view bytes) {
    if (!diag::write_all(fd_, bytes)) return copy_fault(errno);
    return {};
  }
  // Closed, its name and path for the list.
  Result<FetchedFile> finish() {
    // Cleared before closing, so the destructor cannot close the same number again, even when
    // close reports an error.
    const int fd = std::exchange(fd_, -1);
    // Some file systems report a failed write only on close, so the result decides whether the
    // file counts as produced.
    if (::close(fd) != 0) return copy_fault(errno);
    return std::move(file_);
  }

 private:
  ProducedFile(int fd, FetchedFile file) : fd_(fd), file_(std::move(file)) {}
  int fd_;
  FetchedFile file_;
};

bool starts_gzip_member(std::string_view data) {
  // The casts are needed where char is signed: 0x8b would otherwise be a negative number and never
  // match.
  return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1f && static_cast<unsigned char>(data[1]) == 0x8b;
}

// Every member of the stream, one after the other, as the gzip tool decodes them; bytes after
// the last member that do not start another one are refused rather than silently dropped.
// The output goes to `out` one buffer at a time, counted against the limit before it is written.
Result<void> gunzip(std::string_view data, std::uint64_t max_output, ProducedFile& out) {
  z_stream stream{};
  // Adding 16 makes zlib expect the gzip header and trailer instead of its own format.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return make_error("not a valid gzip file: out of memory");
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, inflateEnd);
  auto fail = [&](std::string_view why) { return make_error(fmt::format("not a valid gzip file: {}", why)); };
  if (!starts_gzip_member(data)) return fail("invalid gzip header");

  const auto buffer = std::make_unique<char[]>(kOutputChunk);
  std::uint64_t written = 0;
  std::size_t consumed = 0;
  for (;;) {
    const std::size_t chunk = std::min(kInputChunk, data.size() - consumed);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + consumed));
    stream.avail_in = static_cast<uInt>(chunk);
    int rc = Z_OK;
    // A full output buffer may mean that more is waiting, so inflate is called again on the same
    // input. If nothing was left, it returns Z_BUF_ERROR with no bytes produced, which is not
    // among the failures below and simply ends the loop.
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer.get());
      stream.avail_out = static_cast<uInt>(kOutputChunk);
      rc = inflate(&stream, Z_NO_FLUSH);
      if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR)
        return fail(stream.msg != nullptr ? stream.msg : zError(rc));
      const std::size_t produced = kOutputChunk - stream.avail_out;
      // Subtracting cannot wrap, since written never exceeds the limit. With a limit of 100000, a
      // first full buffer of 65536 leaves 34464, so a second full one is refused before it is
      // written.
      if (produced > max_output - written)
        return make_error(fmt::format("gzip file: {}", formats::decompressed_size_fault(max_output)));
      written += produced;
      auto wrote = out.write(std::string_view(buffer.get(), produced));
      if (!wrote) return wrote;
    } while (stream.avail_out == 0 && rc != Z_STREAM_END);
    // Bytes inflate left unread belong to what follows the member: if 1000 of a 32768-byte chunk
    // remain, the position moves by 31768 and the next round starts there.
    consumed += chunk - stream.avail_in;

    if (rc == Z_STREAM_END) {
      const std::string_view rest = data.substr(consumed);
      if (rest.empty()) return {};
      if (!starts_gzip_member(rest)) return fail("unexpected data after the end of the gzip stream");
      // Prepares the decoder for the next member with the same gzip mode; written is not reset, so
      // the limit covers the members together.
      inflateReset(&stream);
    } else if (consumed == data.size()) {
      // The input is used up but the member has not ended, as with a truncated download.
      return fail("unexpected end of file");
    }
  }
}

std::string gunzipped_name(std::string_view name) {
  // The suffix test is case-sensitive: "data.csv.gz" becomes "data.csv", but "data.csv.GZ" stays.
  // A name of just ".gz" becomes empty and is stored on disk as "file".
  if (name.size() >= 3 && name.ends_with(".gz")) return std::string(name.substr(0, name.size() - 3));
  if (name.size() >= 5 && name.ends_with(".gzip")) return std::string(name.substr(0, name.size() - 5));
  return std::string(name);
}

std::string zip_error_text(zip_error_t* error) { return zip_error_strerror(error); }

Result<std::vector<FetchedFile>> unzip(std::string_view data, const fs::path& folder, std::uint64_t max_output) {
  zip_error_t error;
  zip_error_init(&error);
  // The source borrows the bytes; the caller keeps them alive until the archive is closed.
  zip_source_t* source = zip_source_buffer_create(data.data(), data.size(), 0, &error);
  if (source == nullptr) {
    std::string message = fmt::format("not a valid zip file: {}", zip_error_text(&error));
    zip_error_fini(&error);
    return make_error(std::move(message));
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    // libzip takes over the source only when the open succeeds; after a failure it must be freed
    // here.
    zip_source_free(source);
    std::string message = fmt::format("not a valid zip file: {}", zip_error_text(&error));
    zip_error_fini(&error);
    return make_error(std::move(message));
  }
  zip_error_fini(&error);
  // zip_discard closes the archive without writing and releases the source with it. The member
  // guard in the loop is destroyed earlier, so a member is closed before its archive.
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

    // Numbered by files produced, not by entry: if entry 0 is a folder, the file in entry 1 goes
    // to folder 0.
    auto created = ProducedFile::create(folder, files.size(), produced);
    if (!created) return std::move(created).take_error();
    ProducedFile& out = **created;
    // Each member gets what the earlier ones left: with a limit of 1000 bytes and 300 held, it may
    // expand to 700.
    auto streamed = formats::stream_zip_member(archive, index, member, max_output - held,
                                               [&out](std::string_view piece) { return out.write(piece); });
    if (!streamed) return make_error(fmt::format("zip entry '{}': {}", produced, streamed.error()));
    // There are two levels of result: the outer one failed for a read or write error, an empty
    // inner one means the limit was passed, and otherwise it holds the member's size.
    if (!*streamed)
      return make_error(
          fmt::format("zip entry '{}': the archive holds {}", produced, formats::decompressed_size_fault(max_output)));
    held += **streamed;
    auto finished = out.finish();
    if (!finished) return std::move(finished).take_error();
    files.push_back(std::move(*finished));
  }
  return files;
}

}  // namespace

Result<std::vector<FetchedFile>> decompress_fetched_file(std::string_view compression, std::string_view name,
                                                         std::string_view data, const fs::path& folder,
                                                         std::uint64_t max_output) {
  if (compression == "zip") return unzip(data, folder, max_output);
  const bool gzip = compression == "gzip";
  auto created = ProducedFile::create(folder, 0, gzip ? gunzipped_name(name) : std::string(name));
  if (!created) return std::move(created).take_error();
  auto written = gzip ? gunzip(data, max_output, **created) : (*created)->write(data);
  if (!written) return std::move(written).take_error();
  auto finished = (*created)->finish();
  if (!finished) return std::move(finished).take_error();
  std::vector<FetchedFile> files;
  files.push_back(std::move(*finished));
  return files;
}

}  // namespace velmora::nodes::source_ftp
