#include "nodes/source_ftp/source_ftp_fetch.h"

#include <cerrno>
#include <filesystem>

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/uuid.h"
#include "base/text_file.h"
#include "connectors/remote_download.h"
#include "engine/node_kit.h"
#include "formats/file_reader.h"
#include "formats/line_source.h"
#include "formats/text_decoding.h"
#include "nodes/source_ftp/fetched_file_decompression.h"
#include "nodes/source_ftp/source_ftp_settings.h"

namespace velmora::nodes::source_ftp {
namespace {

namespace fs = std::filesystem;
using files::system_error_text;

constexpr auto kProgressEvery = std::chrono::milliseconds(500);

// The temporary folder of one fetched file, removed with its content when its last holder
// lets go: the fetch, through the blocking pool, or a read job it stopped waiting for.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(fs::path path) : path_(std::move(path)) {}
  ~TemporaryFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);  // a failure to clean up is no failure of the fetch
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct UnpackedFile {
  std::shared_ptr<TemporaryFolder> folder;
  std::vector<FetchedFile> files;
};

// Blocking: the fetch's folder (mode 0700, created exclusively) and the files decompressed
// into it.
Result<UnpackedFile> unpack_fetched_file(const std::string& compression, const std::string& name,
                                         const std::string& data) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return make_error(fmt::format("temporary folder: {}", files::system_error_text(ec.value())));
  fs::create_directories(base, ec);
  if (ec) return make_error(fmt::format("temporary folder: {}", files::system_error_text(ec.value())));
  const fs::path folder_path = base / ("tq-ftp-" + ids::random_uuid_v4());
  if (::mkdir(folder_path.c_str(), 0700) != 0)
    return make_error(fmt::format("temporary folder: {}", files::system_error_text(errno)));
  auto folder = std::make_shared<TemporaryFolder>(folder_path);
  auto files = decompress_fetched_file(compression, name, data, folder_path);
  if (!files) return std::move(files).take_error();
  return UnpackedFile{std::move(folder), std::move(*files)};
}

// Blocking: a produced file read whole for its "raw" row, then removed.
Result<std::string> take_raw_content(const std::string& path) {
  auto bytes = formats::read_whole_file(path, "Read error on ");
  std::error_code ec;
  fs::remove(path, ec);
  return bytes;
}

FetchOutcome failed_fetch(const FetchCounters& counters, std::string message) {
  FetchOutcome outcome;
  outcome.counters = counters;
  outcome.error = std::move(message);
  return outcome;
}

asio::awaitable<FetchOutcome> read_fetched_files(FetchRequest request, FetchCounters counters, UnpackedFile unpacked);

}  // namespace

Result<FileReadOutput> run_remote_file_read_task(const std::string& path, const formats::FileFormatSpec& reader,
                                                 std::uint64_t row_budget, const std::string& file_name,
                                                 const connectors::RemoteFileEntry& entry,
                                                 engine::RowBatchHandoff& handoff) {
  struct FinishOnExit {
    engine::RowBatchHandoff& handoff;
    ~FinishOnExit() { handoff.finish(); }
  } finish_on_exit{handoff};
  FileReadOutput out;
  out.row_budget = row_budget;
  bool taken = true;
  formats::FileRowCallback send_fetched_row = [&](plan::Row row) {
    add_file_info_fields(row, file_name, entry);
    taken = handoff.push(std::move(row));
    return taken;
  };
  Result<void> read = formats::read_file_rows(path, reader, out.row_budget, send_fetched_row, out.warnings);
  if (taken) handoff.flush();
  if (!read) return std::move(read).take_error();
  return out;
}

asio::awaitable<FetchOutcome> fetch_remote_file(FetchRequest request, FetchCounters counters) {
  const connectors::RemoteFileEntry& entry = request.entry;
  auto downloading = connectors::download_remote_file(request.resource, entry.path);
  Result<std::string> downloaded = co_await std::move(downloading);
  if (!downloaded) co_return failed_fetch(counters, downloaded.error());

  // Inflating a large archive is CPU work of its own: kept off the runtime's workers.
  auto unpack = [compression = request.compression, name = entry.name, data = std::move(*downloaded)]() {
    return unpack_fetched_file(compression, name, data);
  };
  auto unpacking = runtime::run_blocking(std::move(unpack));
  Result<UnpackedFile> unpacked = co_await std::move(unpacking);
  if (!unpacked) co_return failed_fetch(counters, unpacked.error());
  std::shared_ptr<TemporaryFolder> folder = unpacked->folder;
  auto reading = read_fetched_files(std::move(request), counters, std::move(*unpacked));
  FetchOutcome outcome = co_await std::move(reading);
  auto removing = runtime::release_blocking(std::move(folder));
  co_await std::move(removing);
  co_return outcome;
}

namespace {

// Reads the produced files in order, each from its copy in the fetch's folder.
asio::awaitable<FetchOutcome> read_fetched_files(FetchRequest request, FetchCounters counters, UnpackedFile unpacked) {
  FetchOutcome outcome;
  const connectors::RemoteFileEntry& entry = request.entry;
  auto fail = [&](std::string message) { return failed_fetch(counters, std::move(message)); };

  // The rows of "raw" files (one per file of an archive) leave by the batch; a batch is sent
  // before anything that can fail or wait on the fetch, so rows leave in order and before an error.
  engine::RowBatchWriter raw_rows(request.output);
  for (FetchedFile& file : unpacked.files) {
    if (counters.row_budget == 0) break;

    if (!request.reader) {
      auto read_raw = [path = file.path, folder = unpacked.folder]() { return take_raw_content(path); };
      auto reading_raw = runtime::run_blocking(std::move(read_raw));
      Result<std::string> content = co_await std::move(reading_raw);
      if (!content) {
        (void)co_await raw_rows.flush();
        co_return fail(content.error());
      }
      auto text = formats::decode_text_bytes(*content, request.encoding);
      if (!text) {
        (void)co_await raw_rows.flush();
        co_return fail(text.error());
      }
      plan::Row row = plan::new_empty_row();
      plan::put_row_field(row, "content", plan::Value::string(std::move(*text)));
      add_file_info_fields(row, file.name, entry);
      if (!raw_rows.push(std::move(row))) {
        outcome.stopped = true;
        break;
      }
      ++counters.rows_sent;
      --counters.row_budget;
      if (!raw_rows.full()) continue;
      const bool sent = co_await raw_rows.flush();
      if (!sent) {
        outcome.stopped = true;
        break;
      }
      continue;
    }

    // Progress as the reading thread hands batches over, at most every half second.
    struct Progress {
      monitor::NodeEventSource source;
      engine::NodeClock::time_point start;
      engine::NodeClock::time_point last;
      std::uint64_t before = 0;  // rows sent by the files before this one
    };
    auto progress = std::make_shared<Progress>(Progress{request.source, counters.start, counters.last_progress,
                                                        counters.rows_sent});
    auto report = [progress](std::uint64_t delivered) {
      const std::uint64_t sent = progress->before + delivered;
      const auto now = engine::NodeClock::now();
      if (now - progress->last >= kProgressEvery) {
        monitor::emit_node_progress(progress->source, sent, sent, 0, engine::rows_per_second(sent, progress->start));
        progress->last = now;
      }
    };
    auto handoff = std::make_shared<engine::RowBatchHandoff>(request.output, std::move(report));
    // However this fetch ends (output gone, aborted), the reading thread is let go.
    struct StopOnExit {
      std::shared_ptr<engine::RowBatchHandoff> handoff;
      ~StopOnExit() { handoff->stop(); }
    } stop_on_exit{handoff};
    // The job keeps the folder: when the fetch stops waiting for it, the last holder is the job.
    auto read_job = [path = file.path, reader = request.reader, budget = counters.row_budget, name = file.name,
                     entry, handoff, folder = unpacked.folder]() mutable {
      Result<FileReadOutput> read = run_remote_file_read_task(path, *reader, budget, name, entry, *handoff);
      std::error_code ec;
      fs::remove(path, ec);  // done with: its space is given back before the next file is read
      folder.reset();
      return read;
    };
    runtime::JoinHandle<Result<FileReadOutput>> reading = runtime::spawn(runtime::run_blocking(std::move(read_job)));

    auto joining = reading.join();
    runtime::TaskResult<Result<FileReadOutput>> ended = co_await std::move(joining);
    // The reading thread is done: what it counted can be read here.
    counters.rows_sent += handoff->delivered();
    counters.last_progress = progress->last;
    if (handoff->refused()) {
      outcome.stopped = true;
      break;
    }
    if (!ended.ok()) co_return fail(ended.description());
    Result<FileReadOutput>& read = ended.value();
    if (!read) co_return fail(read.error());
    counters.row_budget = read->row_budget;
    for (const std::string& warning : read->warnings)
      monitor::emit_node_log(request.source, request.label, "warn", 0, fmt::format("{}: {}", file.name, warning),
                             "panel");
  }
  const bool raw_sent = co_await raw_rows.flush();
  if (!raw_sent) outcome.stopped = true;
  outcome.counters = counters;
  co_return outcome;
}

}  // namespace

}  // namespace velmora::nodes::source_ftp
