/*
 * Checks that replace_file writes a temporary file and renames it over the target, leaving nothing
 * else in the folder. The failure test blocks the rename and then the write, and reads which step,
 * path and errno value come back.
 */
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_replace.h"
#include "support/temp_dir.h"

namespace velmora::files {
namespace {

namespace fs = std::filesystem;

// Directory order is unspecified, so sorting lets the whole listing be compared.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FileReplace, ReplacesWholeAndPrivately) {
  test::TempDir dir;
  const fs::path target = dir.path() / "state.json";
  // The longer old text would leave a tail behind if the new one were written over it in place.
  dir.write("state.json", "old content, longer than the new one");
  ::chmod(target.c_str(), 0644);
  ASSERT_FALSE(replace_file(target, "new", {(dir.path() / "state.").string(), ".tmp"}));
  EXPECT_EQ(dir.read("state.json"), "new");
  // The old file had 0644, so 0600 shows that its mode is not carried over.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(FileReplace, FailuresNameTheStepAndLeaveNoTemporaryFile) {
  test::TempDir dir;
  // A folder in the way of the rename.
  fs::create_directories(dir.path() / "state.json" / "occupied");
  std::optional<ReplaceFailure> renamed = replace_file(dir.path() / "state.json", "x", {(dir.path() / "state.").string(), ".tmp"});
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->step, ReplaceFailure::Step::rename);
  EXPECT_EQ(renamed->path, (dir.path() / "state.json").string());
  EXPECT_NE(renamed->error, 0);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});

  // No folder to create the temporary file in.
  std::optional<ReplaceFailure> created = replace_file(dir.path() / "none" / "s.json", "x", {(dir.path() / "none" / "s.").string(), ""});
  ASSERT_TRUE(created);
  EXPECT_EQ(created->step, ReplaceFailure::Step::write);
  // Only the beginning of the temporary name is set by the caller.
  EXPECT_TRUE(created->path.starts_with((dir.path() / "none" / "s.").string())) << created->path;
  EXPECT_EQ(created->error, ENOENT);
}

}  // namespace
}  // namespace velmora::files
