#include "monitor/run_journal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/diagnostics.h"
#include "base/environment.h"
#include "base/grow_buffer.h"
#include "base/text.h"
#include "monitor/fatal.h"
#include "monitor/journal_channel.h"
#include "base/thread_name.h"
#include "base/wall_clock.h"

namespace velmora::monitor {
namespace {

namespace fs = std::filesystem;

// Like fs::create_directories, but what it creates is private to the user (0700); existing
// directories keep their modes.
std::error_code create_private_directories(const fs::path& dir) {
  if (dir.empty()) return {};
  fs::path so_far;
  int last_error = 0;
  for (const auto& part : dir) {
    so_far /= part;
    // An existing non-directory in the middle makes the next mkdir fail with ENOTDIR.
    last_error = ::mkdir(so_far.c_str(), 0700) == 0 ? 0 : errno;
    if (last_error != 0 && last_error != EEXIST) return {last_error, std::generic_category()};
  }
  struct stat st{};
  if (last_error == EEXIST && (::stat(so_far.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
    return {EEXIST, std::generic_category()};
  return {};
}

// The journal's lines gathered for the file: a plain buffer, so that the lines of a node
// showing every row are written straight into it rather than gathered elsewhere and copied in.
using LineBuffer = buffers::GrowBuffer;

// Writes the lines the journal writer hands over, on a thread of its own, so that the writer
// renders the next events while the kernel copies the last ones into the file. One hand-over
// waits to be written at most: a writer that gets ahead waits for it (its queue keeps the events).
class JournalFileWriter {
 public:
  explicit JournalFileWriter(int fd) : fd_(fd) {
    try {
      thread_ = std::thread([this] { run(); });
      threads::set_thread_name(thread_, "tq-ndjson-flush");
    } catch (const std::system_error&) {
      // No second thread: the writer writes its lines itself.
    }
  }
  JournalFileWriter(const JournalFileWriter&) = delete;
  JournalFileWriter& operator=(const JournalFileWriter&) = delete;

  // Writes what was handed over, then closes the file.
  ~JournalFileWriter() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        ending_ = true;
      }
      changed_.notify_all();
      thread_.join();
    }
    ::close(fd_);
  }

  // Takes the lines (leaving the caller a buffer to fill next) to be written in order.
  void write(LineBuffer& lines) {
    if (lines.empty()) return;
    if (!thread_.joinable()) {
      diag::write_all(fd_, lines.text());  // a lost line is not reported: publishers must never be affected
      lines.clear();
      return;
    }
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return handed_.empty(); });
      handed_.swap(lines);
    }
    changed_.notify_all();
    lines.clear();
  }

 private:
  void run() {
    LineBuffer writing;
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return ending_ || !handed_.empty(); });
      if (handed_.empty()) return;  // ending, and everything written
      writing.swap(handed_);
      lock.unlock();
      changed_.notify_all();
      diag::write_all(fd_, writing.text());  // a lost line is not reported: publishers must never be affected
      writing.clear();
      lock.lock();
    }
  }

  const int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  LineBuffer handed_;
  bool ending_ = false;
  std::thread thread_;
};

// The lines go out a quarter of a megabyte at a time (each line whole, in queue order) instead
// of one write per line, so the writer keeps up with a node that logs every row; no more, so
// that what the writer filled is still in the processor's cache when the file's thread copies
// it to the kernel. Lines short of that wait while more events come: the writer lingers a few
// milliseconds for them, woken only once half a queue has come, and what it has rendered goes
// to the file before it waits without end, so a quiet run's journal is at most that behind. A
// node showing every row thus wakes the writer once for thousands of its lines, rather than
// once for each handful of rows it publishes.
void run_journal_writer(JournalChannel::Receiver receiver, int fd) {
  constexpr std::size_t kFlushAt = 256 << 10;
  constexpr std::chrono::milliseconds kLinger{5};
  JournalFileWriter file(fd);
  StampedEventWriter writer("ts");
  LineBuffer lines;
  std::string line;  // of one event
  std::vector<JournalItem> items;
  while (true) {
    items = receiver.take_queued(std::move(items));
    if (items.empty() && !lines.empty()) items = receiver.receive_lingering(kLinger, std::move(items));
    if (items.empty()) {
      file.write(lines);
      items = receiver.receive_all(std::move(items));
      if (items.empty()) break;
    }
    for (const JournalItem& item : items) {
      try {
        if (item.lines) {
          char* at = lines.room(writer.lines_room(item.ts_ms, *item.lines));
          lines.commit(writer.write_lines(item.ts_ms, *item.lines, at));
        } else {
          line.clear();
          writer.write(item.ts_ms, *item.event, line);
          line.push_back('\n');
          lines.append(line);
        }
      } catch (...) {
        continue;  // nothing of the event was committed
      }
      if (lines.size() >= kFlushAt) file.write(lines);
    }
  }
}

struct OpenJournal {
  JournalChannel::Sender sender;
  std::thread writer;
};

// Created on first use and never destroyed, like the bus.
struct JournalSlot {
  std::mutex mutex;
  std::optional<OpenJournal> open;
  int closing = 0;  // closes that have emptied the slot and are still joining their writer
  std::condition_variable closed;
};

std::atomic<bool> g_active{false};
std::atomic<JournalSlot*> g_slot{nullptr};

JournalSlot& slot() {
  static JournalSlot* s = [] {
    auto* created = new JournalSlot();
    g_slot.store(created, std::memory_order_release);
    return created;
  }();
  return *s;
}

// For a journal taken out of the slot, with `closing` counted: lets its writer write what is
// queued, joins it and uncounts the close.
void finish_writer(JournalSlot& s, OpenJournal journal) {
  journal.sender.close();  // the writer ends once it has written what is queued
  if (journal.writer.joinable()) journal.writer.join();
  {
    std::lock_guard lock(s.mutex);
    --s.closing;
  }
  s.closed.notify_all();
}

}  // namespace

fs::path journal_directory() {
  if (auto dir = env::env_text("VELMORA_RUNS_DIR")) return fs::path(*dir);
  fs::path base = ".";
  if (auto home = env::env_text("HOME")) {
    base = *home;
  } else if (auto profile = env::env_text("USERPROFILE")) {
    base = *profile;
  }
  return base / ".velmora" / "runs";
}

std::string journal_file_name(std::string_view run_id) {
  std::string name(run_id);
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-' || (c == '.' && i > 0);
    if (!keep) name[i] = '_';
  }
  return name;
}

void open_run_journal(std::string_view run_id) {
  close_run_journal();

  fs::path dir = journal_directory();
  if (auto ec = create_private_directories(dir)) {
    diag::stderr_line(fmt::format("[reporter] cannot create {}: {}", dir.string(), ec.message()));
    return;
  }
  fs::path file = dir / (journal_file_name(run_id) + ".ndjson");
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    diag::stderr_line(fmt::format("[reporter] cannot open {}: {}", file.string(), std::strerror(errno)));
    return;
  }
  // A journal left by an earlier run may carry wider permissions; ours are private.
  ::fchmod(fd, 0600);

  auto [sender, receiver] = JournalChannel::create();
  std::thread writer;
  try {
    writer = std::thread(run_journal_writer, std::move(receiver), fd);
    threads::set_thread_name(writer, "tq-ndjson-writer");
  } catch (const std::system_error& e) {
    fatal_error(fmt::format("cannot create the NDJSON writer thread: {}", e.code().message()));
  }

  JournalSlot& s = slot();
  std::optional<OpenJournal> replaced;
  {
    std::lock_guard lock(s.mutex);
    if (s.open) {
      // Another opening got in between: its writer is finished and joined below, outside the lock.
      replaced = std::move(s.open);
      ++s.closing;
    }
    s.open.emplace(OpenJournal{std::move(sender), std::move(writer)});
    g_active.store(true, std::memory_order_release);
  }
  if (replaced) finish_writer(s, std::move(*replaced));
  diag::stderr_line(fmt::format("[reporter] registrazione run su {}", file.string()));
}

void close_run_journal() {
  g_active.store(false, std::memory_order_release);
  JournalSlot* s = g_slot.load(std::memory_order_acquire);
  if (s == nullptr) return;

  std::optional<OpenJournal> taken;
  {
    std::unique_lock lock(s->mutex);
    if (!s->open) {
      s->closed.wait(lock, [&] { return s->closing == 0; });
      return;
    }
    taken = std::move(s->open);
    s->open.reset();
    ++s->closing;
  }
  finish_writer(*s, std::move(*taken));
}

namespace {

// The event, or the lines, time-stamped to the open journal, if any.
void send_to_open_journal(SharedEvent event, std::shared_ptr<const NodeLogLines> lines) {
  if (!g_active.load(std::memory_order_acquire)) return;
  JournalSlot* s = g_slot.load(std::memory_order_acquire);
  if (s == nullptr) return;
  // The slot stays locked while a full queue waits for the writer, so a close that follows
  // still finds this event queued; the writer takes the queue without this lock.
  std::lock_guard lock(s->mutex);
  if (s->open) s->open->sender.send(JournalItem{std::move(event), wall_clock::unix_time_ms(), std::move(lines)});
}

}  // namespace

void send_to_journal(const SharedEvent& event) { send_to_open_journal(event, nullptr); }

void send_lines_to_journal(const std::shared_ptr<const NodeLogLines>& lines) { send_to_open_journal(nullptr, lines); }

}  // namespace velmora::monitor
