/*
 * Reads members of a ZIP archive by name through libzip, with a limit on their decompressed size.
 * ZipPackage::read finds and opens a member, read_zip_member gathers it into a string, and
 * stream_zip_member underneath does the reading in chunks and enforces the limit. The two lower
 * functions return an empty optional for a member over the limit, whereas ZipPackage::read returns
 * one for a member that does not exist.
 */
#include "formats/zip_package.h"

#include <algorithm>

#include <fmt/format.h>
#include <zip.h>

namespace velmora::formats {

namespace {

// Declared sizes come from the file: they may only ever reserve this much up front.
constexpr std::uint64_t kReservationHint = 8u << 20;

}  // namespace

// Discarding frees the archive without writing anything back, which suits one opened read-only.
void ZipPackage::Closer::operator()(zip_t* archive) const { zip_discard(archive); }

Result<ZipPackage> ZipPackage::open(const std::string& path, std::uint64_t max_member_bytes) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (archive == nullptr) {
    // With no archive to ask, the message has to be built from the code. It is copied into a
    // string because the error object owns the text and is released next.
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return make_error(std::move(message));
  }
  ZipPackage package;
  package.archive_.reset(archive);
  package.max_member_bytes_ = max_member_bytes;
  return package;
}

bool ZipPackage::has(std::string_view member) const {
  // The copy supplies the terminating zero that the C call needs and a string_view does not
  // promise.
  return zip_name_locate(archive_.get(), std::string(member).c_str(), 0) >= 0;
}

Result<std::optional<std::string>> ZipPackage::read(std::string_view member) const {
  const std::string name(member);
  const zip_int64_t index = zip_name_locate(archive_.get(), name.c_str(), 0);
  if (index < 0) return std::optional<std::string>();
  zip_file_t* file = zip_fopen_index(archive_.get(), static_cast<zip_uint64_t>(index), 0);
  if (file == nullptr) return make_error(name + ": " + zip_strerror(archive_.get()));
  // Closes the member on every return below, failures included.
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> guard(file, zip_fclose);
  auto content = read_zip_member(archive_.get(), static_cast<std::uint64_t>(index), file, max_member_bytes_);
  if (!content) return make_error(name + ": " + content.error());
  // Turned into an error so that it cannot be mistaken for a missing member.
  if (!*content) return make_error(name + ": " + decompressed_size_fault(max_member_bytes_));
  return std::move(*content);
}

Result<std::optional<std::uint64_t>> stream_zip_member(zip_t* archive, std::uint64_t index, zip_file_t* file,
                                                       std::uint64_t max_bytes, const ZipMemberSink& sink) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  // The declared size only serves to refuse early. If it is absent or too low, the count kept in
  // the loop still applies.
  if (zip_stat_index(archive, index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) != 0 && stat.size > max_bytes)
    return std::optional<std::uint64_t>();
  std::uint64_t total = 0;
  char chunk[65536];
  for (;;) {
    const zip_int64_t n = zip_fread(file, chunk, sizeof chunk);
    if (n < 0) return make_error(zip_file_strerror(file));
    if (n == 0) break;
    // total never exceeds max_bytes, so the subtraction cannot wrap, while total + n could with a
    // very large limit. With a limit of 100000 and 65536 already read, 34464 bytes remain and a
    // chunk of 40000 is refused. Earlier chunks have reached the sink by then.
    if (static_cast<std::uint64_t>(n) > max_bytes - total) return std::optional<std::uint64_t>();
    total += static_cast<std::uint64_t>(n);
    // The view points into the chunk buffer, which the next read overwrites, so a sink must copy
    // what it wants to keep.
    auto taken = sink(std::string_view(chunk, static_cast<std::size_t>(n)));
    if (!taken) return std::move(taken).take_error();
  }
  return std::optional<std::uint64_t>(total);
}

Result<std::optional<std::string>> read_zip_member(zip_t* archive, std::uint64_t index, zip_file_t* file,
                                                   std::uint64_t max_bytes) {
  std::string out;
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) != 0)
    out.reserve(static_cast<std::size_t>(std::min({stat.size, max_bytes, kReservationHint})));
  auto streamed = stream_zip_member(archive, index, file, max_bytes, [&out](std::string_view piece) -> Result<void> {
    out.append(piece);
    return {};
  });
  // On a failure or an exceeded limit the part already gathered in out is dropped, so callers
  // never get a truncated member.
  if (!streamed) return std::move(streamed).take_error();
  if (!*streamed) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out));
}

std::string decompressed_size_fault(std::uint64_t max_bytes) {
  return fmt::format("more than {} bytes once decompressed", max_bytes);
}

}  // namespace velmora::formats
