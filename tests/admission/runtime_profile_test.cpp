/*
 * Checks how a runtime profile is found, read and applied to node types. The tests write small
 * JSON files, parse them by path and compare either the error or the resulting policy. An absent
 * file may be tolerated, depending on the flag given to the parser, but one that exists and cannot
 * be used is an error. The last test covers the choice between an explicit path, the environment
 * and the home folder.
 */
#include <gtest/gtest.h>

#include "admission/runtime_profile.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velmora::admission {
namespace {

using test::TempDir;

// Every row of the profile checks, in the order they are tested.
TEST(RuntimeProfile, EachCheckInOrder) {
  struct Case {
    std::string_view text;
    std::string_view message;  // after "runtime profile not valid ({path}): "
  };
  // Rows with two faults fix the order: an unknown key is reported before an unsupported version,
  // and "deniedNodeTypes" is checked before "allowedNodeTypes". Only the integer 1 is a usable
  // version; 1.0, -1 and "1" are treated as if the key were missing, while 2 gets a message of its
  // own. Node types are case-sensitive, so "Log" is unknown although "log" is not.
  const Case cases[] = {
      {"{", "invalid JSON: "},
      {"[]", "must be a JSON object"},
      {R"({"formatVersion": 2, "extra": 1})", "unknown key \"extra\": the profile is for a newer runner or contains a typo"},
      {R"({})", "\"formatVersion\": 1 is missing"},
      {R"({"formatVersion": null})", "\"formatVersion\": 1 is missing"},
      {R"({"formatVersion": 1.0})", "\"formatVersion\": 1 is missing"},
      {R"({"formatVersion": -1})", "\"formatVersion\": 1 is missing"},
      {R"({"formatVersion": "1"})", "\"formatVersion\": 1 is missing"},
      {R"({"formatVersion": 2})", "formatVersion 2 not supported (this runner reads 1): update the runner"},
      {R"({"formatVersion": 1, "description": 5})", "\"description\" must be a text"},
      {R"({"formatVersion": 1, "policy": []})", "\"policy\" must be an object"},
      {R"({"formatVersion": 1, "policy": {"deniedNodeTypes": [], "allowed": []}})", "unknown key \"policy.allowed\""},
      {R"({"formatVersion": 1, "policy": {"allowedNodeTypes": 1, "deniedNodeTypes": 2}})",
       "\"policy.deniedNodeTypes\" must be a list"},
      {R"({"formatVersion": 1, "policy": {"allowedNodeTypes": [1], "deniedNodeTypes": ["Log"]}})",
       "\"policy.deniedNodeTypes\": unknown node type \"Log\""},
      {R"({"formatVersion": 1, "policy": {"deniedNodeTypes": ["log", "  "]}})",
       "\"policy.deniedNodeTypes\": each entry must be a node type"},
      {R"({"formatVersion": 1, "policy": {"allowedNodeTypes": ["log", 3]}})",
       "\"policy.allowedNodeTypes\": each entry must be a node type"},
      {R"({"formatVersion": 1, "secrets": true})", "\"secrets\" must be an object"},
      {R"({"formatVersion": 1, "secrets": {"onlyDeclared": true, "x": 1}})", "unknown key \"secrets.x\""},
      {R"({"formatVersion": 1, "secrets": {"onlyDeclared": "yes"}})", "\"secrets.onlyDeclared\" must be true or false"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string path = dir.write("runtime.json", c.text);
    auto profile = parse_runtime_profile(path, true);
    ASSERT_FALSE(profile.ok()) << c.text;
    std::string prefix = "runtime profile not valid (" + path + "): ";
    EXPECT_TRUE(profile.error().starts_with(prefix + std::string(c.message))) << c.text << "\n" << profile.error();
  }
}

TEST(RuntimeProfile, ReadsPolicyAndSecrets) {
  TempDir dir;
  // The denied list repeats shell_exec, once with blanks around it. Entries are trimmed before
  // they enter the set, so three entries give two names. A null "allowedNodeTypes" is the same as
  // leaving it out.
  std::string path = dir.write("p.json", R"({"formatVersion": 1, "description": "night", "policy": {
      "deniedNodeTypes": [" shell_exec ", "shell_exec", "ssh_exec"], "allowedNodeTypes": null},
      "secrets": {"onlyDeclared": true}})");
  auto profile = parse_runtime_profile(path, true);
  ASSERT_TRUE(profile.ok()) << profile.error();
  EXPECT_EQ(profile->path, path);
  EXPECT_EQ(profile->description, "night");
  EXPECT_EQ(profile->policy.denied, (std::set<std::string>{"shell_exec", "ssh_exec"}));
  // No allowed list means no restriction beyond the denied names, which is why "log" passes below.
  EXPECT_FALSE(profile->policy.allowed.has_value());
  EXPECT_TRUE(profile->only_declared);
  EXPECT_TRUE(profile->policy.refuses("shell_exec"));
  EXPECT_FALSE(profile->policy.refuses("log"));

  // An allowed list that is present but empty refuses every type, the opposite of having no list.
  // Code that treats the two alike would turn a full refusal into full permission.
  NodeTypePolicy none_allowed{std::set<std::string>{}, {}};
  EXPECT_TRUE(none_allowed.refuses("log"));
  // The first set is the allowed one and the second the denied one. A name in both is refused.
  NodeTypePolicy deny_wins{std::set<std::string>{"log"}, {"log"}};
  EXPECT_TRUE(deny_wins.refuses("log"));
}

TEST(RuntimeProfile, MissingAndUnreadableFiles) {
  TempDir dir;
  std::string missing = (dir.path() / "none.json").string();
  auto required = parse_runtime_profile(missing, true);
  ASSERT_FALSE(required.ok());
  EXPECT_EQ(required.error(), "runtime profile missing (" + missing + ")");

  // With false, an absent file gives a profile that refuses nothing here and has no path, which
  // lets a caller tell it from one that was read.
  auto optional = parse_runtime_profile(missing, false);
  ASSERT_TRUE(optional.ok());
  EXPECT_FALSE(optional->path.has_value());
  EXPECT_FALSE(optional->policy.refuses("shell_exec"));

  // A folder where the file should be is not "absent": it must not allow everything.
  std::filesystem::create_directories(dir.path() / "folder.json");
  auto unreadable = parse_runtime_profile((dir.path() / "folder.json").string(), false);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_TRUE(unreadable.error().starts_with("runtime profile unreadable (" + (dir.path() / "folder.json").string() + "): "))
      << unreadable.error();
}

TEST(RuntimeProfile, LoadingOrder) {
  TempDir dir;
  std::string explicit_path = dir.write("explicit.json", R"({"formatVersion": 1, "description": "explicit"})");
  std::string env_path = dir.write("env.json", R"({"formatVersion": 1, "description": "env"})");
  dir.write("home/.velmora/runtime.json", R"({"formatVersion": 1, "description": "home"})");
  // HOME points into the temporary folder, so the fallback finds the file written above and not
  // the profile of whoever runs the tests.
  test::ScopedEnv home("HOME", (dir.path() / "home").string());
  {
    test::ScopedEnv env("VELMORA_RUNTIME_PROFILE", " " + env_path + " ");
    // All three sources exist at this point, so each result shows precedence: the explicit path
    // wins over the variable, and the variable, once trimmed, wins over the home folder.
    EXPECT_EQ(load_runtime_profile(explicit_path)->description, "explicit");
    EXPECT_EQ(load_runtime_profile(std::nullopt)->description, "env");
    EXPECT_EQ(load_runtime_profile(std::nullopt)->path, env_path);
  }
  {
    // A variable holding only blanks counts as unset, so the search goes on to the home folder
    // instead of failing on an empty path.
    test::ScopedEnv blank("VELMORA_RUNTIME_PROFILE", " \t");
    EXPECT_EQ(load_runtime_profile(std::nullopt)->description, "home");
  }
  test::ScopedEnv unset("VELMORA_RUNTIME_PROFILE", std::nullopt);
  EXPECT_EQ(load_runtime_profile(std::nullopt)->path, (dir.path() / "home" / ".velmora" / "runtime.json").string());
}

}  // namespace
}  // namespace velmora::admission
