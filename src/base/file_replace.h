#pragma once
// Replacing a whole local file (trust store, state files) so that a reader sees the old content
// or the new one, never a half-written file, and so that a crash right after the replace keeps
// the new content. The new content goes to a temporary file beside the target, created with a
// unique name (O_EXCL, mode 0600: a fixed name could be pre-created as a link by another user
// of the folder), synced, renamed over the target, and the folder synced.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::files {

// The temporary file's name: prefix (a path beside the target), six unique characters, suffix.
struct TemporaryName {
  std::string prefix;
  std::string suffix;
};

// What went wrong, for the caller to word: the step, the file it concerned (the temporary file
// for `write`, the target for `rename`) and the errno value. No temporary file is left behind.
struct ReplaceFailure {
  enum class Step { write, rename };
  Step step = Step::write;
  std::string path;
  int error = 0;
};

// Renames a complete file onto its final name in the same folder, then syncs the folder so
// that the new name survives a crash as well as the bytes do (the caller has synced the file).
// Blocking. 0, or the errno value of the rename; a failed folder sync is not reported, as the
// rename has happened.
[[nodiscard]] int rename_durably(const std::filesystem::path& from, const std::filesystem::path& target);

// Syncs the folder that holds the file, so that a name created or changed in it survives a
// crash. Blocking. 0, or the errno value of opening or syncing the folder.
[[nodiscard]] int sync_folder_of(const std::filesystem::path& file);

// Blocking. None on success.
[[nodiscard]] std::optional<ReplaceFailure> replace_file(const std::filesystem::path& target, std::string_view content,
                                                         const TemporaryName& temporary);

}  // namespace velmora::files
