/*
 * Checks how ${NAME} references are replaced by secret values, how those values are masked in
 * text, and which credential files may supply them. Values that resolve_secret_placeholders finds
 * join a list shared by the whole process, which mask_secrets then searches for. The list, the
 * declared names and the store's folders outlive a single test, so tests in the main process use
 * values of their own, and those that fix names or folders run in child processes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "base/credential_store.h"
#include "base/secrets.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velmora::admission {
namespace {

using test::ScopedEnv;
using test::TempDir;

TEST(SecretReferences, ResolvesFromTheEnvironmentAndKeepsTheRest) {
  ScopedEnv a("VELMORA_T_SECRET_A", "alpha-value");
  ScopedEnv b("VELMORA_T_SECRET_B", "xyz");
  ScopedEnv empty("VELMORA_T_SECRET_EMPTY", "");
  ScopedEnv unset("VELMORA_T_SECRET_UNSET", std::nullopt);
  // The credential store also looks under HOME, so a folder that does not exist keeps it from
  // supplying names the environment lacks.
  ScopedEnv home("HOME", "/nonexistent-velmora-home");
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  // Spaces around a name are ignored for the lookup, but a reference that cannot be resolved keeps
  // its text exactly, spaces included. An empty value counts as unresolved. With nested braces the
  // outer reference swallows the inner one as part of its name, so nothing is replaced.
  const Case cases[] = {
      {"no reference", "no reference"},
      {"pw=${VELMORA_T_SECRET_A}", "pw=alpha-value"},
      {"${ VELMORA_T_SECRET_A }", "alpha-value"},
      {"${ VELMORA_T_SECRET_UNSET }!", "${ VELMORA_T_SECRET_UNSET }!"},
      {"${VELMORA_T_SECRET_A}${VELMORA_T_SECRET_UNSET}", "alpha-value${VELMORA_T_SECRET_UNSET}"},
      {"${VELMORA_T_SECRET_EMPTY}", "${VELMORA_T_SECRET_EMPTY}"},
      {"tail ${", "tail ${"},
      {"tail ${VELMORA_T_SECRET_A", "tail ${VELMORA_T_SECRET_A"},
      {"${${VELMORA_T_SECRET_A}}", "${${VELMORA_T_SECRET_A}}"},
      {"$VELMORA_T_SECRET_A ${VELMORA_T_SECRET_B}", "$VELMORA_T_SECRET_A xyz"},
      {"${}", "${}"},
      {"${A=B}", "${A=B}"},
  };
  for (const auto& c : cases) EXPECT_EQ(secrets::resolve_secret_placeholders(c.text), c.expected) << c.text;

  // The table resolved this value several times, so a count of one also shows that repeats are not
  // stored again.
  auto registered = secrets::registered_secrets();
  EXPECT_EQ(std::count(registered.begin(), registered.end(), "alpha-value"), 1);
  // Three characters are used but never masked.
  EXPECT_EQ(std::count(registered.begin(), registered.end(), "xyz"), 0);
}

TEST(SecretMaskList, LongestFirstOnceEachCountingScalars) {
  secrets::register_secret("mask-one");
  secrets::register_secret("mask-one-22");
  secrets::register_secret("mask-two");
  secrets::register_secret("mask-one");
  secrets::register_secret("äöü");   // three scalar values in six bytes: not masked
  secrets::register_secret("äöüß");  // four
  auto list = secrets::registered_secrets();
  // A value that is absent gets the list's size as its position, which the checks below use to
  // tell missing from present.
  auto pos = [&](std::string_view v) { return std::find(list.begin(), list.end(), v) - list.begin(); };
  EXPECT_EQ(std::count(list.begin(), list.end(), "mask-one"), 1);
  // Longer values must be masked first: with "mask-one" ahead, "mask-one-22" would turn into
  // "***-22" and show its tail.
  EXPECT_LT(pos("mask-one-22"), pos("mask-one"));
  EXPECT_LT(pos("mask-one"), pos("mask-two"));  // equal lengths keep their order
  EXPECT_EQ(pos("äöü"), static_cast<std::ptrdiff_t>(list.size()));
  EXPECT_NE(pos("äöüß"), static_cast<std::ptrdiff_t>(list.size()));
  EXPECT_EQ(secrets::mask_secrets("login mask-one-22 then mask-one, mask-two"), "login *** then ***, ***");
}

// Node tasks resolve and mask on many threads at once (run under TSan too).
TEST(SecretMaskList, ConcurrentResolutionAndMasking) {
  ScopedEnv a("VELMORA_T_CONCURRENT", "concurrent-secret");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running.
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        // Each thread registers ten values twenty times over, so new entries and repeats mix while
        // other threads read the list.
        secrets::register_secret("thread-" + std::to_string(t) + "-" + std::to_string(i % 10));
        EXPECT_EQ(secrets::resolve_secret_placeholders("${VELMORA_T_CONCURRENT}"), "concurrent-secret");
        EXPECT_EQ(secrets::mask_secrets("x concurrent-secret y"), "x *** y");
        EXPECT_TRUE(secrets::secret_name_allowed("ANY"));
      }
    });
  }
  // Joining first makes sure no thread is still adding to the list when its order is checked.
  for (auto& t : threads) t.join();
  auto list = secrets::registered_secrets();
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_GE(list[i - 1].size(), list[i].size());
}

// The declared names are installed once per process, so this runs in a fresh one.
TEST(SecretReferencesDeathTest, OnlyDeclaredNamesResolve) {
  // In this style the child starts the test program anew, so it inherits no declared names from
  // tests run before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Failed expectations inside the child would not reach the parent, so the verdict travels as the
  // exit code.
  EXPECT_EXIT(
      {
        ::setenv("VELMORA_T_DECLARED", "declared-value", 1);
        ::setenv("VELMORA_T_OTHER", "other-value", 1);
        secrets::install_declared_secret_names({"VELMORA_T_DECLARED"});
        secrets::install_declared_secret_names({"VELMORA_T_OTHER"});  // the first set stays
        bool ok = secrets::resolve_secret_placeholders("${VELMORA_T_DECLARED}") == "declared-value" &&
                  secrets::resolve_secret_placeholders("${VELMORA_T_OTHER}") == "${VELMORA_T_OTHER}";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Declaring an empty set differs from declaring nothing: no name may resolve then, although the
  // variable is set.
  EXPECT_EXIT(
      {
        ::setenv("VELMORA_T_DECLARED", "declared-value", 1);
        secrets::install_declared_secret_names({});
        std::exit(secrets::resolve_secret_placeholders("${VELMORA_T_DECLARED}") == "${VELMORA_T_DECLARED}" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The store's folders are fixed at first use, so each scenario runs in a fresh process.
TEST(CredentialStoreDeathTest, UsableEntriesOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  auto service_dir = dir.path() / "service";
  auto home_dir = dir.path() / "home";
  // The mode is set after writing, since the one fopen gives a new file depends on the umask.
  auto write_secret = [](const std::filesystem::path& file, std::string_view content, mode_t mode) {
    std::filesystem::create_directories(file.parent_path());
    FILE* f = std::fopen(file.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    ::chmod(file.c_str(), mode);
  };
  // The same name stands in both folders with different content, so the lookup shows that the
  // service folder wins.
  write_secret(service_dir / "DB_PASS.velmora", "from-service\n", 0600);
  write_secret(home_dir / ".velmora/credentials/DB_PASS.velmora", "from-home", 0600);
  // Two line feeds show that just one is stripped from the end.
  write_secret(home_dir / ".velmora/credentials/HOME_ONLY.velmora", "home-only\n\n", 0600);
  write_secret(home_dir / ".velmora/credentials/OPEN.velmora", "readable-by-all", 0644);
  write_secret(home_dir / ".velmora/credentials/EMPTY.velmora", "\n", 0600);
  write_secret(home_dir / ".velmora/credentials/BAD_UTF8.velmora", "\xff\xfe", 0600);
  // The link's target is itself a usable file, so a refusal can only come from the link.
  std::filesystem::create_symlink(home_dir / ".velmora/credentials/HOME_ONLY.velmora",
                                  home_dir / ".velmora/credentials/LINK.velmora");
  // This file lies one level above the credentials folder, where "../.hidden" would lead if the
  // name were simply joined to the path.
  write_secret(home_dir / ".velmora/.hidden.velmora", "hidden", 0600);
  ::chmod(service_dir.c_str(), 0700);
  ::chmod((home_dir / ".velmora/credentials").c_str(), 0700);

  ScopedEnv creds("CREDENTIALS_DIRECTORY", service_dir.string());
  ScopedEnv home("HOME", home_dir.string());
  // The child gathers the names that failed and prints them to standard error, where they appear
  // in the report if the test fails. The same stream carries the store's warnings, which the
  // pattern at the end expects in the order OPEN, BAD_UTF8, LINK, so the lookups must keep that
  // order.
  EXPECT_EXIT(
      {
        std::string failures;
        auto expect = [&](std::string_view name, std::optional<std::string> wanted) {
          if (secrets::CredentialStore::lookup(name) != wanted) failures += std::string(name) + " ";
        };
        expect("DB_PASS", "from-service");
        expect("HOME_ONLY", "home-only\n");
        expect("OPEN", std::nullopt);
        expect("EMPTY", std::nullopt);
        expect("BAD_UTF8", std::nullopt);
        expect("LINK", std::nullopt);
        expect("MISSING", std::nullopt);
        expect("../.hidden", std::nullopt);
        expect(".hidden", std::nullopt);
        expect("", std::nullopt);
        ::unsetenv("VELMORA_T_NOT_IN_ENV");
        if (secrets::resolve_secret_placeholders("u=${HOME_ONLY}") != "u=home-only\n") failures += "resolve ";
        std::fprintf(stderr, "FAILED: %s\n", failures.c_str());
        std::exit(failures.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      // One warning per unusable file, naming it and never its content.
      "OPEN.velmora ignored: group or others have access(.|\n)*BAD_UTF8.velmora ignored(.|\n)*LINK.velmora ignored");
}

}  // namespace
}  // namespace velmora::admission
