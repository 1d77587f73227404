/*
 * Turns a file into a text key and looks that key up in a per-run DedupStore to decide whether the
 * file was emitted before. A run starts with load_dedup_store, which fills the store from the
 * process-wide registry or the JSON state file. Keys are then made and marked while rows go out,
 * and save_dedup_state merges the new ones back. Between load and save the run works on its own
 * copy, so a run that never saves leaves the known keys as they were and its files can be emitted
 * again. The registry is shared between nodes and is reached under its mutex.
 */
#include "nodes/dir_watcher/dir_watcher_dedup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/file_replace.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/text_file.h"
#include "formats/line_source.h"
#include "runtime/blocking_pool.h"
#include "runtime/race.h"

namespace velmora::nodes::dir_watcher {
namespace {

namespace fs = std::filesystem;

// Maps a node key to the keys that node has committed. The mutex guards the map and the sets
// inside it, so neither may be touched without holding it.
struct MemoryRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, std::unordered_set<std::string>> sets;
};

// Never destroyed: a late node task may still reach it while the process exits.
MemoryRegistry& memory_registry() {
  static auto* registry = new MemoryRegistry();
  return *registry;
}

std::string not_regular_warning(const std::string& path) {
  return fmt::format("'{}' is not a regular file: not hashed, emitted without deduplication", path);
}

// Reads the file in blocks of 256 KiB, so memory use does not grow with the file's size. A file
// that cannot be opened or read yields no key; only the not-regular case also carries a warning.
FileKey sha256_key(const std::string& path, const engine::TerminationToken* stop) {
  files::RegularFile file = files::open_regular_file(path);
  if (file.fd < 0) return file.not_regular ? FileKey{std::nullopt, not_regular_warning(path)} : FileKey{};
  const int fd = file.fd;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  std::vector<char> buffer(256 * 1024);
  bool stopped = false;
  while (ok) {
    // Asked before each read, so a stop request costs at most the block already being read. The
    // stopped flag lets the caller tell this from a read error, which also ends without a key.
    if (stop && stop->is_cancelled()) {
      ok = false;
      stopped = true;
      break;
    }
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero bytes is the end of the file and keeps ok true; a negative count is a read error and
      // discards the digest, since a hash of half a file must not become a key.
      ok = n == 0;
      break;
    }
    ok = EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) == 1;
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return FileKey{std::nullopt, std::nullopt, stopped};
  return FileKey{"h:" + hex::encode_lower(std::string_view(reinterpret_cast<const char*>(digest), len)), {}};
}

// Creates the state file's missing folders, unless the watched directory is missing too.
Result<void> create_state_folder(const std::string& state_file, const std::string& watched_directory) {
  // A bare file name has an empty parent, which means the current folder: there is nothing to
  // create.
  fs::path folder = fs::path(state_file).parent_path();
  std::error_code ec;
  if (folder.empty() || fs::is_directory(folder, ec)) return {};
  if (!watched_directory.empty() && !fs::is_directory(watched_directory, ec)) return {};
  fs::create_directories(folder, ec);
  if (ec) {
    return make_error(fmt::format("cannot write the state file '{}': {}", state_file,
                                  files::system_error_text(ec.value())));
  }
  return {};
}

// The state file's temporary siblings are named after its stem, a unique part and ".tmp".
Result<void> write_state_file(const std::string& state_file, const std::string& content) {
  // For "seen.json" the temporary name starts with "seen." and ends in ".tmp". is_state_file_name
  // recognises the same shape, so change both together or the watcher will report its own
  // temporary files.
  const fs::path p(state_file);
  const files::TemporaryName temporary{(p.parent_path() / (p.stem().string() + ".")).string(), ".tmp"};
  std::optional<files::ReplaceFailure> failed = files::replace_file(p, content, temporary);
  if (!failed) return {};
  return make_error(
      fmt::format("cannot write the state file '{}': {}", failed->path, files::system_error_text(failed->error)));
}

}  // namespace

// With the directory "/data/in", a dedup file "seen.json" becomes "/data/in/seen.json", while
// "/var/seen.json" stays as it is. Without a dedup file state_file remains empty, which is what
// selects the in-memory registry later.
DedupSettings dedup_settings_in(DedupMode mode, const std::optional<std::string>& dedup_file,
                                const std::string& directory) {
  DedupSettings s;
  s.mode = mode;
  if (dedup_file) {
    fs::path file(*dedup_file);
    s.state_file = (file.is_absolute() ? file : fs::path(directory) / file).string();
    s.watched_directory = directory;
  }
  return s;
}

Result<DedupStore> load_dedup_store(const DedupSettings& settings, const std::string& node_key) {
  DedupStore store;
  store.mode = settings.mode;
  store.node_key = node_key;
  store.state_file = settings.state_file;
  if (!settings.state_file) {
    MemoryRegistry& registry = memory_registry();
    std::lock_guard lock(registry.mutex);
    auto it = registry.sets.find(node_key);
    // Copied under the lock, so the run can look keys up afterwards without holding it. Keys
    // another run commits later are not visible in this copy.
    if (it != registry.sets.end()) store.seen = it->second;
    return store;
  }
  const std::string& path = *settings.state_file;
  // Checked before the path reaches stat, because c_str() would end at the first NUL and name a
  // different, shorter path.
  if (formats::path_holds_nul(path)) {
    return make_error(
        fmt::format("cannot read the state file '{}': {}", formats::printable_path(path), formats::kPathHoldsNul));
  }
  Result<void> folder = create_state_folder(path, settings.watched_directory);
  if (!folder) return std::move(folder).take_error();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return store;
  // A FIFO or a device could keep the read waiting or running without end; a folder is an
  // unreadable state file.
  files::RegularFile opened = files::open_regular_file(path);
  if (opened.not_regular && !opened.folder) {
    store.warnings.push_back(fmt::format("the state file '{}' is not a regular file: not read", path));
    return store;
  }
  if (opened.fd < 0) {
    return make_error(fmt::format("cannot read the state file '{}': {}", path,
                                  files::system_error_text(opened.folder ? EISDIR : opened.error)));
  }
  files::TextFile file = files::read_text_fd(opened.fd);
  ::close(opened.fd);
  if (file.status != files::TextFile::Status::Read) {
    return make_error(fmt::format("cannot read the state file '{}': {}", path, file.error));
  }
  Result<json::Json> doc = json::parse(file.text);
  if (!doc) return make_error(fmt::format("the state file '{}' is not valid: {}", path, doc.error()));
  if (!doc->is_array()) {
    return make_error(fmt::format("the state file '{}' is not valid: {}", path,
                                  json::invalid_type(json::describe(*doc), "a sequence of strings")));
  }
  // One element that is not a string rejects the whole file, so a damaged state is never half
  // loaded and then written back. Repeated strings collapse in the set.
  for (const json::Json& key : *doc) {
    if (!key.is_string()) {
      return make_error(fmt::format("the state file '{}' is not valid: {}", path,
                                    json::invalid_type(json::describe(key), "a string")));
    }
    store.seen.insert(key.get<std::string>());
  }
  return store;
}

// The prefixes "p:", "m:" and "h:" keep the modes apart: after a mode change the old keys stay in
// the store but match nothing, so files count as new again.
FileKey file_dedup_key(DedupMode mode, const FileEntry& entry, const engine::TerminationToken* stop) {
  switch (mode) {
    case DedupMode::none:
      return {};
    case DedupMode::path:
      return FileKey{"p:" + entry.path, {}};
    case DedupMode::path_mtime: {
      // Ticks are 100 ns units counted from 1601, so 5 ticks after kTicksTo1970 give 500 ns.
      // Earlier times become 0 instead of wrapping around in the unsigned subtraction.
      const std::uint64_t nanos =
          entry.modified_ticks < kTicksTo1970 ? 0 : (entry.modified_ticks - kTicksTo1970) * 100;
      return FileKey{fmt::format("m:{}|{}|{}", entry.path, nanos, entry.size), {}};
    }
    case DedupMode::hash:
      break;
  }
  return sha256_key(entry.path, stop);
}

std::optional<std::string> dedup_key(DedupMode mode, const FileEntry& entry) {
  return file_dedup_key(mode, entry).key;
}

// The two optionals mean different things: an empty outer one says the run was terminated and the
// caller must stop, an empty inner one says the file has no key and is emitted anyway.
asio::awaitable<std::optional<std::optional<std::string>>> key_for_emission(std::shared_ptr<DedupStore> store,
                                                                             FileEntry entry,
                                                                             engine::TerminationToken token) {
  if (store->mode != DedupMode::hash) co_return dedup_key(store->mode, entry);
  // The job keeps its own handle: an abandoned hashing sees the request and stops reading.
  auto hashing = runtime::run_blocking(
      [entry = std::move(entry), token] { return file_dedup_key(DedupMode::hash, entry, &token); });
  auto terminated = token.cancelled();
  auto raced = co_await runtime::race(std::move(hashing), std::move(terminated));
  if (raced.index() == 1) co_return std::nullopt;
  FileKey key = std::get<0>(std::move(raced));
  // The job can notice the cancellation and finish before the race sees the token, so this result
  // has to count as terminated too. Otherwise the file would look like one without a key and be
  // emitted.
  if (key.stopped) co_return std::nullopt;
  // The store is touched here, after the await, and not inside the blocking job, which holds only
  // the entry and the token.
  if (key.warning) store->warnings.push_back(std::move(*key.warning));
  co_return std::move(key.key);
}

// A key is remembered in both places: seen answers later lookups, added tells save_dedup_state
// that there is something to commit. A file without a key passes every time.
bool mark_key_seen(DedupStore& store, const std::optional<std::string>& key) {
  if (!key) return true;
  if (!store.seen.insert(*key).second) return false;
  store.added.push_back(*key);
  return true;
}

bool mark_file_seen(DedupStore& store, const FileEntry& entry) {
  return mark_key_seen(store, dedup_key(store.mode, entry));
}

// A run with no new key writes nothing. The registry is merged into, not replaced, so keys
// committed by another run since the load survive. The state file is rewritten from seen, which
// holds the loaded keys as well as the added ones.
Result<void> save_dedup_state(const DedupStore& store) {
  if (store.added.empty()) return {};
  if (!store.state_file) {
    MemoryRegistry& registry = memory_registry();
    std::lock_guard lock(registry.mutex);
    registry.sets[store.node_key].insert(store.added.begin(), store.added.end());
    return {};
  }
  std::vector<std::string> keys(store.seen.begin(), store.seen.end());
  // The set has no fixed order; sorting makes the same keys give the same file content.
  std::sort(keys.begin(), keys.end());
  json::Json array = json::Json::array();
  for (std::string& key : keys) array.push_back(std::move(key));
  return write_state_file(*store.state_file, json::to_indented(array));
}

void forget_memory_dedup_set(const std::string& node_key) {
  // Declared before the lock guard, so it is destroyed after the guard has let go of the mutex,
  // and freeing a large set does not hold up other nodes.
  std::unordered_set<std::string> dropped;  // released outside the lock
  MemoryRegistry& registry = memory_registry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.sets.find(node_key);
  if (it == registry.sets.end()) return;
  dropped = std::move(it->second);
  registry.sets.erase(it);
}

bool is_dedup_state_file(const std::optional<std::string>& state_file, const std::string& path) {
  if (!state_file) return false;
  fs::path p(path);
  fs::path state(*state_file);
  return p == state || (p.parent_path() == state.parent_path() &&
                        is_state_file_name(state.filename().string(), p.filename().string()));
}

bool is_state_file_name(std::string_view state_file_name, std::string_view name) {
  if (name == state_file_name) return true;
  // The temporary sibling that a save renames over the state file.
  std::string stem = fs::path(std::string(state_file_name)).stem().string();
  // The 11 is one dot, six characters of unique part and the four of ".tmp". With the stem "seen"
  // a match has 15 characters, as in "seen.abc123.tmp"; "seen.tmp" is too short and counts as an
  // ordinary file.
  return name.size() == stem.size() + 11 && name.starts_with(stem + ".") && name.ends_with(".tmp");
}

}  // namespace velmora::nodes::dir_watcher
