/*
 * Looks up a named secret by trying one file in each folder of a fixed list and returning the
 * first usable value. The folder list is built once per process, while the set of files already
 * reported grows under a reader-writer lock. A file is opened first and its checks run on the open
 * descriptor, so the content read belongs to the very file that was checked. A missing, refused or
 * empty file lets the search go on to the next folder.
 */
#include "base/credential_store.h"

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/environment.h"
#include "base/text_file.h"
#include "base/diagnostics.h"
#include "base/text.h"

namespace velmora::secrets {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kService = "velmora";

struct StoreState {
  std::vector<fs::path> folders;
  std::shared_mutex warned_lock;
  std::set<std::string> warned;  // files already reported as unusable
};

StoreState& state() {
  static StoreState s;
  static std::once_flag once;
  // The environment is consulted at the first lookup only. The list does not change afterwards,
  // which lets lookup walk it without a lock.
  std::call_once(once, [] {
    if (auto dir = env::env_text("CREDENTIALS_DIRECTORY"); dir && !dir->empty()) s.folders.emplace_back(*dir);
    s.folders.push_back(env::velmora_home_file("credentials"));
  });
  return s;
}

bool acceptable_name(std::string_view name) {
  // With no slash in the accepted set and no leading dot, the name can only form a file directly
  // inside the folder.
  if (name.empty() || name.front() == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

void warn_once(const std::string& file, std::string_view reason) {
  StoreState& s = state();
  {
    std::shared_lock read(s.warned_lock);
    if (s.warned.count(file) > 0) return;
  }
  std::unique_lock write(s.warned_lock);
  // Another thread may have added the file between the two locks, so the result of the insertion
  // decides who prints.
  if (!s.warned.insert(file).second) return;
  diag::stderr_line(fmt::format("[secrets] credential file {} ignored: {}", file, reason));
}

enum class Found { Absent, Unusable, Value };

struct Entry {
  Found found = Found::Absent;
  std::string value;
};

Entry read_entry(const fs::path& folder, const std::string& file_name) {
  fs::path file = folder / file_name;
  struct stat folder_stat;
  if (::stat(folder.c_str(), &folder_stat) != 0) return {};
  // O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_NONBLOCK keeps a FIFO from stalling
  // the open before its type is checked.
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    warn_once(file.string(), errno == ELOOP ? "it is a symbolic link" : files::system_error_text(errno));
    return {Found::Unusable, {}};
  }
  struct stat st;
  std::string problem;
  if (::fstat(fd, &st) != 0)
    problem = files::system_error_text(errno);
  else if (!S_ISREG(st.st_mode))
    problem = "not a regular file";
  else if (st.st_uid != ::geteuid())
    problem = "not owned by the user running the runner";
  else if ((st.st_mode & 077) != 0)
    problem = "group or others have access (use mode 0600)";
  else if (!S_ISDIR(folder_stat.st_mode) || (folder_stat.st_mode & 022) != 0)
    problem = "its folder is writable by group or others";
  if (!problem.empty()) {
    ::close(fd);
    warn_once(file.string(), problem);
    return {Found::Unusable, {}};
  }
  files::TextFile content = files::read_text_fd(fd);
  ::close(fd);
  if (content.status != files::TextFile::Status::Read) {
    warn_once(file.string(), content.error);
    return {Found::Unusable, {}};
  }
  std::string value = std::move(content.text);
  if (!value.empty() && value.back() == '\n') value.pop_back();
  // An empty file counts as absent and causes no warning.
  if (value.empty()) return {};
  return {Found::Value, std::move(value)};
}

}  // namespace

std::optional<std::string> CredentialStore::lookup(std::string_view name) {
  if (!acceptable_name(name)) return std::nullopt;
  std::string file_name = std::string(name) + "." + std::string(kService);
  for (const fs::path& folder : state().folders) {
    Entry entry = read_entry(folder, file_name);
    if (entry.found == Found::Value) return std::move(entry.value);
  }
  return std::nullopt;
}

}  // namespace velmora::secrets
