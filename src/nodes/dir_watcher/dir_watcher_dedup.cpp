#include "nodes/dir_watcher/dir_watcher_dedup.h"

#include <fcntl.h>
#include <stdlib.h>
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

#include "base/digest.h"
#include "base/text_file.h"
#include "base/json.h"

namespace velmora::nodes::dir_watcher {
namespace {

namespace fs = std::filesystem;

struct MemoryRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, std::unordered_set<std::string>> sets;
};

// Never destroyed: a late node task may still reach it while the process exits.
MemoryRegistry& memory_registry() {
  static auto* registry = new MemoryRegistry();
  return *registry;
}

std::optional<std::string> sha256_of_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  std::vector<char> buffer(256 * 1024);
  while (ok) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) == 1;
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return std::nullopt;
  return digest::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// The template of the state file's temporary siblings: its stem, a unique part, ".tmp".
std::string temp_template(const std::string& state_file) {
  fs::path p(state_file);
  return (p.parent_path() / (p.stem().string() + ".XXXXXX.tmp")).string();
}

Result<void> write_state_file(const std::string& state_file, const std::string& content) {
  std::string temp = temp_template(state_file);
  int fd = ::mkostemps(temp.data(), 4, O_CLOEXEC);  // created exclusively, mode 0600
  if (fd < 0) {
    return make_error(fmt::format("cannot write the state file '{}': {}", temp, files::system_error_text(errno)));
  }
  std::size_t done = 0;
  int err = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return make_error(fmt::format("cannot write the state file '{}': {}", temp, files::system_error_text(err)));
  }
  if (::rename(temp.c_str(), state_file.c_str()) != 0) {
    err = errno;
    ::unlink(temp.c_str());
    return make_error(fmt::format("cannot write the state file '{}': {}", state_file, files::system_error_text(err)));
  }
  return {};
}

}  // namespace

DedupSettings dedup_settings_in(DedupMode mode, const std::optional<std::string>& dedup_file,
                                const std::string& directory) {
  DedupSettings s;
  s.mode = mode;
  if (dedup_file) {
    fs::path file(*dedup_file);
    s.state_file = (file.is_absolute() ? file : fs::path(directory) / file).string();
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
    if (it != registry.sets.end()) store.seen = it->second;
    return store;
  }
  const std::string& path = *settings.state_file;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return store;
  files::TextFile file = files::read_text_file(path);
  if (file.status != files::TextFile::Status::Read) {
    return make_error(fmt::format("cannot read the state file '{}': {}", path, file.error));
  }
  Result<json::Json> doc = json::parse(file.text);
  if (!doc) return make_error(fmt::format("the state file '{}' is not valid: {}", path, doc.error()));
  if (!doc->is_array()) {
    return make_error(fmt::format("the state file '{}' is not valid: {}", path,
                                  json::invalid_type(json::describe(*doc), "a sequence of strings")));
  }
  for (const json::Json& key : *doc) {
    if (!key.is_string()) {
      return make_error(fmt::format("the state file '{}' is not valid: {}", path,
                                    json::invalid_type(json::describe(key), "a string")));
    }
    store.seen.insert(key.get<std::string>());
  }
  return store;
}

std::optional<std::string> dedup_key(DedupMode mode, const FileEntry& entry) {
  switch (mode) {
    case DedupMode::none:
      return std::nullopt;
    case DedupMode::path:
      return "p:" + entry.path;
    case DedupMode::path_mtime: {
      const std::uint64_t nanos =
          entry.modified_ticks < kTicksTo1970 ? 0 : (entry.modified_ticks - kTicksTo1970) * 100;
      return fmt::format("m:{}|{}|{}", entry.path, nanos, entry.size);
    }
    case DedupMode::hash:
      break;
  }
  std::optional<std::string> digest = sha256_of_file(entry.path);
  if (!digest) return std::nullopt;
  return "h:" + *digest;
}

bool mark_key_seen(DedupStore& store, const std::optional<std::string>& key) {
  if (!key) return true;
  if (!store.seen.insert(*key).second) return false;
  store.added.push_back(*key);
  return true;
}

bool mark_file_seen(DedupStore& store, const FileEntry& entry) {
  return mark_key_seen(store, dedup_key(store.mode, entry));
}

Result<void> save_dedup_state(const DedupStore& store) {
  if (store.added.empty()) return {};
  if (!store.state_file) {
    MemoryRegistry& registry = memory_registry();
    std::lock_guard lock(registry.mutex);
    registry.sets[store.node_key].insert(store.added.begin(), store.added.end());
    return {};
  }
  std::vector<std::string> keys(store.seen.begin(), store.seen.end());
  std::sort(keys.begin(), keys.end());
  json::Json array = json::Json::array();
  for (std::string& key : keys) array.push_back(std::move(key));
  return write_state_file(*store.state_file, json::to_indented(array));
}

void forget_memory_dedup_set(const std::string& node_key) {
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
  return name.size() == stem.size() + 11 && name.starts_with(stem + ".") && name.ends_with(".tmp");
}

}  // namespace velmora::nodes::dir_watcher
