#include "nodes/dir_watcher/fs_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text_file.h"
#include "base/thread_name.h"

namespace velmora::nodes::dir_watcher {
namespace {




constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

// The kernel writes the two halves of a move next to each other, but a read can end between
// them; a "from" half still alone after this long was a move out of the watched tree.
constexpr int kMovePairWaitMs = 10;

std::string errno_text(int err) { return files::system_error_text(err); }

bool is_under(const std::string& path, const std::string& dir) {
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

std::string join_path(const std::string& dir, std::string_view name) {
  if (name.empty()) return dir;
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

struct FsWatcher::Impl {
  struct Watched {
    std::string path;
    bool recursive = false;
    bool root = false;
  };
  struct PendingMove {
    std::uint32_t cookie = 0;
    std::string path;
    bool is_dir = false;
  };

  int inotify_fd = -1;
  int wake_fd = -1;
  FsWatchCallback callback;
  std::mutex mutex;  // guards watched
  std::unordered_map<int, Watched> watched;
  std::thread thread;

  ~Impl() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void emit(RawEventKind kind, std::vector<std::string> paths) {
    callback(FsWatchMessage{RawFileEvent{kind, std::move(paths)}, {}});
  }

  // Adds one watch; the caller holds the lock.
  Result<void> add_one_locked(const std::string& path, bool recursive, bool root) {
    int wd = ::inotify_add_watch(inotify_fd, path.c_str(), kWatchMask);
    if (wd < 0) return make_error(errno_text(errno));
    Watched& w = watched[wd];
    w.path = path;
    w.recursive = recursive;
    w.root = w.root || root;
    return {};
  }

  // Watches the directories below `dir`; the entries found are handed to `found`. A
  // directory that cannot be listed or watched is left out.
  template <class Found>
  void add_below(const std::string& dir, Found found) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const fs::directory_entry& entry = *it;
      std::string path = entry.path().string();
      std::error_code type_ec;
      if (entry.is_directory(type_ec) && !entry.is_symlink(type_ec)) {
        std::lock_guard lock(mutex);
        (void)add_one_locked(path, true, false);
      }
      found(std::move(path));
    }
  }

  Result<void> watch(const std::string& path, bool recursive) {
    {
      std::lock_guard lock(mutex);
      Result<void> added = add_one_locked(path, recursive, true);
      if (!added) return added;
    }
    if (recursive) add_below(path, [](std::string) {});
    return {};
  }

  // A directory that appeared in a recursive watch: watched from now on, and what it already
  // holds is reported as created, since it may have been written before the watch began.
  void adopt_directory(const std::string& path) {
    // Watch first, then list: a file lands either in the listing or in an event.
    {
      std::lock_guard lock(mutex);
      (void)add_one_locked(path, true, false);
    }
    add_below(path, [this](std::string found) { emit(RawEventKind::create, {std::move(found)}); });
  }

  // Drops the watches of a directory that left the watched tree.
  void forget_directory(const std::string& path) {
    std::lock_guard lock(mutex);
    for (const auto& [wd, w] : watched) {
      if (!w.root && is_under(w.path, path)) ::inotify_rm_watch(inotify_fd, wd);
    }
  }

  // A watched directory moved within the tree: its watches keep working under the new name.
  void rename_directory(const std::string& from, const std::string& to) {
    std::lock_guard lock(mutex);
    for (auto& [wd, w] : watched) {
      if (!w.root && is_under(w.path, from)) w.path = to + w.path.substr(from.size());
    }
  }

  void flush_move(std::optional<PendingMove>& pending) {
    if (!pending) return;
    PendingMove move = std::move(*pending);
    pending.reset();
    if (move.is_dir) forget_directory(move.path);
    emit(RawEventKind::rename_from, {std::move(move.path)});
  }

  void handle(const inotify_event& ev, std::optional<PendingMove>& pending) {
    if (ev.mask & IN_Q_OVERFLOW) {
      flush_move(pending);
      callback(FsWatchMessage{std::nullopt, "the event queue overflowed; events were lost"});
      return;
    }
    Watched dir;
    {
      std::lock_guard lock(mutex);
      auto it = watched.find(ev.wd);
      if (it == watched.end()) return;
      if (ev.mask & IN_IGNORED) {
        watched.erase(it);
        return;
      }
      dir = it->second;
    }
    const std::string_view name = ev.len > 0 ? std::string_view(ev.name, ::strnlen(ev.name, ev.len)) : "";
    std::string path = join_path(dir.path, name);
    const bool is_dir = (ev.mask & IN_ISDIR) != 0;

    if (pending && !((ev.mask & IN_MOVED_TO) && ev.cookie == pending->cookie)) flush_move(pending);

    if (ev.mask & IN_MOVED_FROM) {
      pending = PendingMove{ev.cookie, std::move(path), is_dir};
    } else if (ev.mask & IN_MOVED_TO) {
      if (pending) {
        std::string from = std::move(pending->path);
        pending.reset();
        if (is_dir) rename_directory(from, path);
        emit(RawEventKind::rename_both, {std::move(from), path});
      } else {
        emit(RawEventKind::rename_to, {path});
        if (is_dir && dir.recursive) adopt_directory(path);
      }
    } else if (ev.mask & IN_CREATE) {
      emit(RawEventKind::create, {path});
      if (is_dir && dir.recursive) adopt_directory(path);
    } else if (ev.mask & IN_MODIFY) {
      emit(RawEventKind::modify_data, {std::move(path)});
    } else if (ev.mask & IN_ATTRIB) {
      emit(RawEventKind::modify_metadata, {std::move(path)});
    } else if (ev.mask & IN_DELETE) {
      emit(RawEventKind::remove, {std::move(path)});
    } else if ((ev.mask & IN_DELETE_SELF) && dir.root) {
      // A sub-directory's removal is reported by its parent; only the root's own is new.
      emit(RawEventKind::remove, {std::move(path)});
    }
  }

  void run() {
    alignas(inotify_event) char buffer[64 * 1024];
    std::optional<PendingMove> pending;
    for (;;) {
      pollfd fds[2] = {{wake_fd, POLLIN, 0}, {inotify_fd, POLLIN, 0}};
      int ready = ::poll(fds, 2, pending ? kMovePairWaitMs : -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        callback(FsWatchMessage{std::nullopt, errno_text(errno)});
        return;
      }
      if (fds[0].revents != 0) return;
      if (ready == 0) {
        flush_move(pending);
        continue;
      }
      ssize_t n = ::read(inotify_fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        callback(FsWatchMessage{std::nullopt, errno_text(errno)});
        return;
      }
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
        handle(*ev, pending);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }
};

FsWatcher::FsWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<FsWatcher>> FsWatcher::create(FsWatchCallback callback) {
  auto impl = std::make_unique<Impl>();
  impl->callback = std::move(callback);
  impl->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotify_fd < 0) return make_error(errno_text(errno));
  impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake_fd < 0) return make_error(errno_text(errno));
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  threads::set_thread_name(impl->thread, "tq-fswatch");
  return std::unique_ptr<FsWatcher>(new FsWatcher(std::move(impl)));
}

FsWatcher::~FsWatcher() {
  const std::uint64_t one = 1;
  // The eventfd counter cannot overflow from one write, so this only fails on a closed fd.
  (void)!::write(impl_->wake_fd, &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<void> FsWatcher::watch(const std::string& path, bool recursive) { return impl_->watch(path, recursive); }

}  // namespace velmora::nodes::dir_watcher
