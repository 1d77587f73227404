/*
 * Keeps the keys of handled remote files on disk as a JSON array of strings. The path comes from
 * the setting or the node id; loading turns the file into a set, and saving loads it again under a
 * folder lock, merges the new keys and renames a fresh file over the old one. Nothing is cached
 * between calls, so the file is the sole record, and failures come back as error results.
 */
#include "nodes/source_ftp/ftp_fetch_state.h"

#include <filesystem>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/directory_lock.h"
#include "base/environment.h"
#include "base/file_replace.h"
#include "base/text_file.h"
#include "base/text.h"
#include "base/json.h"

namespace velmora::nodes::source_ftp {
namespace {

namespace fs = std::filesystem;
using files::system_error_text;

std::string state_file_name(std::string_view node_id) {
  std::string name;
  std::size_t pos = 0;
  while (pos < node_id.size()) {
    const std::size_t start = pos;
    // Steps by whole characters, not bytes, so a letter of several bytes is kept intact and a
    // rejected character gives a single "_": "ftp 1/é" becomes "ftp_1_é.json".
    const char32_t cp = text::next_scalar(node_id, pos);
    if (cp == U'-' || text::is_alphabetic(cp) || text::is_numeric(cp))
      name.append(node_id.substr(start, pos - start));
    else
      name += '_';
  }
  return name + ".json";
}

// Writes the text to a new file beside the state file (its extension replaced by "tmp",
// then a unique suffix) and renames it over the state file.
Result<void> replace_state_file(const fs::path& path, std::string_view text) {
  fs::path tmp_path = path;
  tmp_path.replace_extension("tmp");
  std::optional<files::ReplaceFailure> failed = files::replace_file(path, text, {tmp_path.string() + ".", ""});
  if (!failed) return {};
  return make_error(fmt::format("cannot write the state file '{}': {}", failed->path, system_error_text(failed->error)));
}

}  // namespace

std::string format_fetch_key(const connectors::RemoteFileEntry& entry) {
  // Polling looks files up by this text and the node stores it, so a change of format would make
  // recorded files count as new.
  return fmt::format("{}|{}|{}", entry.path, entry.size, entry.modified_at.value_or(""));
}

std::string resolve_fetch_state_path(std::string_view state_file, std::string_view node_id) {
  if (!state_file.empty() && fs::path(state_file).is_absolute()) return std::string(state_file);
  fs::path base = env::home_directory();
  if (base.empty()) base = ".";
  const fs::path folder = base / ".velmora" / "ftp-state";
  return (folder / (state_file.empty() ? state_file_name(node_id) : std::string(state_file))).string();
}

Result<FetchState> load_fetch_state(const std::string& path) {
  files::TextFile file = files::read_regular_text_file(path);
  if (file.status == files::TextFile::Status::Absent) return FetchState{};
  if (file.status == files::TextFile::Status::Failed)
    return make_error(fmt::format("cannot read the state file '{}': {}", path, file.error));
  auto doc = json::parse(file.text);
  if (!doc) return make_error(fmt::format("the state file '{}' is not valid: {}", path, doc.error()));
  if (!doc->is_array())
    return make_error(fmt::format("the state file '{}' is not valid: {}", path,
                                  json::invalid_type(json::describe(*doc), "a sequence")));
  FetchState state;
  for (const json::Json& element : *doc) {
    // One element of another type rejects the whole file. Saving loads first, so it fails too and
    // leaves such a file as it is.
    if (!element.is_string())
      return make_error(fmt::format("the state file '{}' is not valid: {}", path,
                                    json::invalid_type(json::describe(element), "a string")));
    state.insert(element.get<std::string>());
  }
  return state;
}

Result<void> save_fetch_state(const std::string& path, const std::vector<std::string>& keys) {
  const fs::path state_path(path);
  const fs::path parent = state_path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return make_error(fmt::format("cannot create '{}': {}", parent.string(), system_error_text(ec.value())));
  }
  // Held until the function returns, so that load, merge and rename form one step. With the load
  // before the lock, two savers could both read {a}, add b and c, and the later rename would lose
  // the other's key.
  files::DirectoryLock lock = files::DirectoryLock::acquire(parent);

  auto current = load_fetch_state(path);
  if (!current) return std::move(current).take_error();
  // The set sorts and removes duplicates: a file with ["b"] and the keys "b" and "a" give ["a",
  // "b"].
  std::set<std::string> sorted(current->begin(), current->end());
  sorted.insert(keys.begin(), keys.end());

  json::Json document = json::Json::array();
  for (const std::string& key : sorted) document.push_back(key);
  return replace_state_file(state_path, json::to_indented(document));
}

}  // namespace velmora::nodes::source_ftp
