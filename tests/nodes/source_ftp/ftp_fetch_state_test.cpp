/*
 * Pins down how fetched remote files are remembered between runs: a key is formed from path, size
 * and modification time, a set of keys is kept as a JSON array in a state file, and that file's
 * path comes from the node's settings, its id and the home folder. Saving builds on loading: it
 * reads what the file holds, merges the new keys in and renames the result into place, so a load
 * error comes back from a save too. The tests work on real temporary files, links, FIFOs and
 * threads.
 */
#include "nodes/source_ftp/ftp_fetch_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nodes/source_ftp/source_ftp_settings.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velmora::nodes::source_ftp {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// The node's state file setting, as its settings reader gives it.
std::string state_file_of(std::string_view props_json) {
  // The props text is spliced in as it stands, so it must be a complete JSON value. The checks
  // here are EXPECT because a function that returns a value cannot use ASSERT; after a failure the
  // defaults carry it to an empty setting.
  auto doc = json::parse(std::string(R"({"resource":{},"props":)") + std::string(props_json) + "}");
  EXPECT_TRUE(doc.ok()) << props_json;
  auto spec = plan::read_node_spec(doc.ok() ? *doc : json::Json());
  auto settings = read_source_ftp_settings(spec.ok() ? *spec : plan::NodeSpec());
  EXPECT_TRUE(settings.ok()) << props_json;
  return settings.ok() ? settings->state_file : std::string();
}

TEST(FtpFetchState, FetchKey) {
  connectors::RemoteFileEntry dated{"a.csv", "/in/a.csv", "2024-01-02T03:04:05+00:00", 120, false};
  EXPECT_EQ(format_fetch_key(dated), "/in/a.csv|120|2024-01-02T03:04:05+00:00");
  connectors::RemoteFileEntry undated{"a.csv", "/in/a.csv", std::nullopt, 0, false};
  EXPECT_EQ(format_fetch_key(undated), "/in/a.csv|0|");
}

// Without a stateFile the name is built from the node id: space, slash and dot become underscores,
// while the hyphen and the two bytes of the UTF-8 letter stay. A given name loses its outer blanks
// and gets no extension added, and an absolute path is used unchanged.
TEST(FtpFetchState, StatePathResolution) {
  ScopedEnv home("HOME", "/home/op");
  ScopedEnv profile("USERPROFILE", std::nullopt);
  struct Case {
    const char* props;
    const char* node_id;
    const char* path;
  } cases[] = {
      {"{}", "fetch orders/eu", "/home/op/.velmora/ftp-state/fetch_orders_eu.json"},
      {"{}", "n\xC3\xA9-1.x", "/home/op/.velmora/ftp-state/n\xC3\xA9-1_x.json"},
      {R"({"stateFile":" orders "})", "n", "/home/op/.velmora/ftp-state/orders"},
      {R"({"stateFile":"orders.json"})", "n", "/home/op/.velmora/ftp-state/orders.json"},
      {R"({"stateFile":"/var/lib/s.json"})", "n", "/var/lib/s.json"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resolve_fetch_state_path(state_file_of(c.props), c.node_id), c.path) << c.props << c.node_id;

  // HOME is looked at first, then USERPROFILE; with neither set the path starts at the current
  // directory.
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(resolve_fetch_state_path(state_file_of("{}"), "n"), "./.velmora/ftp-state/n.json");
  ScopedEnv windows("USERPROFILE", "/users/op");
  EXPECT_EQ(resolve_fetch_state_path(state_file_of("{}"), "n"), "/users/op/.velmora/ftp-state/n.json");
}

TEST(FtpFetchState, LoadAcceptsArraysOfStringsOnly) {
  TempDir dir;
  auto missing = load_fetch_state((dir.path() / "none.json").string());
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_TRUE(missing->empty());

  auto empty = load_fetch_state(dir.write("empty.json", "[]"));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // The repeated "b" collapses: the state is a set, so three array items give two keys.
  auto some = load_fetch_state(dir.write("some.json", R"(["b","a","b"])"));
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(*some, (FetchState{"a", "b"}));

  // An object, an array with one item that is not a string, and text that is not JSON: a single
  // wrong item rejects the whole file instead of being skipped.
  for (const char* bad : {R"({"a":1})", R"(["a",1])", "not json"}) {
    const std::string path = dir.write("bad.json", bad);
    auto state = load_fetch_state(path);
    ASSERT_FALSE(state.ok()) << bad;
    EXPECT_TRUE(state.error().starts_with("the state file '" + path + "' is not valid: ")) << state.error();
  }

  // A folder exists but cannot be read as a file, so it gives the read error, unlike a missing
  // file, which counts as an empty state.
  auto folder = load_fetch_state(dir.str());
  ASSERT_FALSE(folder.ok());
  EXPECT_TRUE(folder.error().starts_with("cannot read the state file '" + dir.str() + "': ")) << folder.error();
}

// Runs a load or save of path with a time limit. A reader still blocked in open() after it is
// let go by a writer, so that a hang shows as a failure; nothing then.
template <class T>
std::optional<Result<T>> within_seconds(const std::string& path, std::function<Result<T>()> body) {
  // Shared with the thread, which may still be running after this function has given up and
  // returned; a promise on the stack would be gone by then.
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  // Detached because a join would wait for the very hang this function is meant to report.
  std::thread([promise, body] { promise->set_value(body()); }).detach();
  if (future.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return future.get();
  // With O_NONBLOCK, opening a FIFO for writing fails at once when no reader is there, so this
  // cannot hang in its turn.
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd >= 0) ::close(fd);
  return std::nullopt;
}

// A FIFO would block the reader until some writer came and /dev/zero would never end: only a
// regular file (or a link to one) is read as state.
TEST(FtpFetchState, OnlyARegularFileIsReadAsState) {
  TempDir dir;
  const std::string fifo = (dir.path() / "fifo.json").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(dir.write("real.json", R"(["k"])"), dir.path() / "link.json");
  auto linked = load_fetch_state((dir.path() / "link.json").string());
  ASSERT_TRUE(linked.ok()) << linked.error();
  EXPECT_EQ(*linked, FetchState{"k"});

  // /dev/null would not block but read as empty, so its refusal shows that the file's type is
  // checked and not just its content.
  for (const std::string& path : {fifo, std::string("/dev/null")}) {
    auto state = within_seconds<FetchState>(path, [path] { return load_fetch_state(path); });
    ASSERT_TRUE(state.has_value()) << path << ": the load did not return";
    ASSERT_FALSE(state->ok()) << path;
    EXPECT_EQ(state->error(), "cannot read the state file '" + path + "': not a regular file");
  }
  // A save has to read the old keys first, hence the read error here; the FIFO must also survive
  // and not be replaced by the rename.
  auto saved = within_seconds<void>(fifo, [fifo] { return save_fetch_state(fifo, {"k"}); });
  ASSERT_TRUE(saved.has_value()) << "the save did not return";
  ASSERT_FALSE(saved->ok());
  EXPECT_EQ(saved->error(), "cannot read the state file '" + fifo + "': not a regular file");
  EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST(FtpFetchState, SaveMergesSortsAndWritesPretty) {
  TempDir dir;
  const std::string path = (dir.path() / "deep" / "er" / "orders.json").string();
  ASSERT_TRUE(save_fetch_state(path, {}).ok());
  EXPECT_EQ(dir.read("deep/er/orders.json"), "[]");

  // The file now holds a key that the next save passes again: "m|1|" must appear once in the
  // result, sorted between the two new keys.
  dir.write("deep/er/orders.json", R"(["m|1|"])");
  auto saved = save_fetch_state(path, {"z|2|t", "a\"b|3|", "m|1|"});
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(dir.read("deep/er/orders.json"), "[\n  \"a\\\"b|3|\",\n  \"m|1|\",\n  \"z|2|t\"\n]");
  // Only the state file is left: the temporary file was renamed over it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path() / "deep" / "er")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"orders.json"});

  // A save onto an invalid state file fails and leaves its content as it was, rather than starting
  // over from an empty set.
  auto bad = save_fetch_state(dir.write("bad.json", "{}"), {"k"});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().starts_with("the state file '")) << bad.error();
  EXPECT_EQ(dir.read("bad.json"), "{}");
}

// A regular file stands where a parent folder is needed, which fails for every user, root
// included. The error names the folder, not the state file.
TEST(FtpFetchState, SaveFailsWhenItsFolderCannotBeMade) {
  TempDir dir;
  dir.write("file", "x");
  auto no_folder = save_fetch_state((dir.path() / "file" / "sub" / "s.json").string(), {"k"});
  ASSERT_FALSE(no_folder.ok());
  EXPECT_TRUE(no_folder.error().starts_with("cannot create '" + (dir.path() / "file" / "sub").string() + "': "))
      << no_folder.error();

}

// Eight threads save 20 distinct keys each, 160 in total. If two savers could both read the file
// before either wrote it, the later rename would drop the other's key and the count would fall
// short.
TEST(FtpFetchState, OverlappingSavesKeepEveryKey) {
  TempDir dir;
  const std::string path = (dir.path() / "shared.json").string();
  std::vector<std::thread> savers;
  for (int t = 0; t < 8; ++t) {
    savers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(save_fetch_state(path, {std::to_string(t) + "|" + std::to_string(i)}).ok());
    });
  }
  for (auto& s : savers) s.join();
  auto state = load_fetch_state(path);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->size(), 160u);
}

}  // namespace
}  // namespace velmora::nodes::source_ftp
