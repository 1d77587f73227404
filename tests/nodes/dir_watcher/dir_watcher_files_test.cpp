// Files as the dir_watcher sees them: entries, the scan with its filters, the scan order,
// the rows, and the deduplication store with its state file.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "nodes/dir_watcher/dir_watcher_dedup.h"
#include "nodes/dir_watcher/dir_watcher_files.h"
#include "support/node_props.h"
#include "support/temp_dir.h"

namespace velmora::nodes::dir_watcher {
namespace {

namespace fs = std::filesystem;
using json::Json;
using velmora::test::TempDir;
using velmora::test::spec_of;

// Tests call the file helpers and the deduplication store directly, without a node or a lane. A
// file on disk becomes a FileEntry through read_file_entry or scan_directory, is put in order by
// sort_file_entries and ends as a row of seven or nine columns. The deduplication tests follow a
// fixed order: load_dedup_store gives a store, mark_file_seen adds keys to it, and
// save_dedup_state commits them. Where only the path matters, an entry is filled in by hand
// instead of being read. TempDir gives a test its own real folder, and set_mtime ages a file in
// it.
void set_mtime(const std::string& path, std::int64_t seconds_ago) {
  auto t = fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago);
  fs::last_write_time(path, t);
}

std::vector<std::string> names(const std::vector<FileEntry>& entries) {
  std::vector<std::string> out;
  for (const FileEntry& e : entries) out.push_back(e.filename);
  return out;
}

TEST(DirWatcherFiles, NamePartsOfAPath) {
  // The extension is what follows the last dot, so "a.tar.gz" gives "gz". A leading dot counts as
  // well: ".profile" gives "profile", where std::filesystem would report no extension.
  EXPECT_EQ(file_extension("a.tar.gz"), "gz");
  EXPECT_EQ(file_extension(".profile"), "profile");
  EXPECT_EQ(file_extension("noext"), "");
  EXPECT_EQ(file_extension("trailing."), "");
  EXPECT_EQ(path_file_name("/d/sub/x.csv"), "x.csv");
  // A path that ends in a slash has an empty file name, and a bare name has an empty parent, so
  // callers must expect empty text from both helpers.
  EXPECT_EQ(path_file_name("/d/sub/"), "");
  EXPECT_EQ(path_parent("/d/sub/x.csv"), "/d/sub");
  EXPECT_EQ(path_parent("x.csv"), "");
  // The byte FF can never occur in UTF-8. It becomes U+FFFD, the three bytes EF BF BD, and the
  // text around it stays.
  EXPECT_EQ(lossy_utf8("ok\xFFok"), "ok\xEF\xBF\xBDok");
}

TEST(DirWatcherFiles, TimestampTexts) {
  // The fraction is left out when it is zero and otherwise takes the shortest group of 3, 6 or 9
  // digits that loses nothing: 250,000,000 ns gives .250, 250,001,000 ns gives .250001 and 100 ns
  // gives .000000100.
  EXPECT_EQ(utc_timestamp_text(0, 0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(utc_timestamp_text(1709647629, 250'000'000), "2024-03-05T14:07:09.250+00:00");
  EXPECT_EQ(utc_timestamp_text(1709647629, 250'001'000), "2024-03-05T14:07:09.250001+00:00");
  EXPECT_EQ(utc_timestamp_text(1709647629, 100), "2024-03-05T14:07:09.000000100+00:00");
}

TEST(DirWatcherFiles, AgeInWholeMinutes) {
  const std::uint64_t now = 1000 * 60 * kTicksPerSecond;
  const std::uint64_t minute = 60 * kTicksPerSecond;
  // The age here is one tick short of 6 minutes. It is cut down to 5 whole minutes before the
  // comparison, so a limit of 5 still admits it; one tick older, on the next line, it counts as 6
  // and is refused.
  EXPECT_TRUE(within_max_age(now - 5 * minute - minute + 1, 5, now));  // 5.99 minutes is 5
  EXPECT_FALSE(within_max_age(now - 6 * minute, 5, now));
  // The ticks are unsigned, so a plain now minus modified would wrap to an enormous age for a time
  // in the future. Such a file has to count as recent.
  EXPECT_TRUE(within_max_age(now + minute, 5, now));  // in the future
  EXPECT_TRUE(within_max_age(0, 0, now));             // no limit
}

TEST(DirWatcherFiles, EntryOfAFileOnly) {
  TempDir dir;
  std::string file = dir.write("data.csv", "12345");
  fs::create_directory(dir.path() / "sub");
  // The link leads to a regular file, so the refusal below shows that read_file_entry judges the
  // link itself and does not follow it.
  fs::create_symlink(file, dir.path() / "link.csv");

  std::optional<FileEntry> e = read_file_entry(file);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->path, file);
  EXPECT_EQ(e->filename, "data.csv");
  EXPECT_EQ(e->extension, "csv");
  EXPECT_EQ(e->directory, dir.str());
  EXPECT_EQ(e->size, 5u);
  ASSERT_TRUE(e->modified_at);
  EXPECT_TRUE(e->modified_at->ends_with("+00:00"));
  // Ticks are counted from a point before 1970, so a file written just now must lie above the
  // offset kTicksTo1970.
  EXPECT_GT(e->modified_ticks, kTicksTo1970);
  // A folder, a link and a missing path give the same empty result; the caller cannot tell from it
  // which of them it was.
  EXPECT_FALSE(read_file_entry((dir.path() / "sub").string()));
  EXPECT_FALSE(read_file_entry((dir.path() / "link.csv").string()));
  EXPECT_FALSE(read_file_entry((dir.path() / "missing").string()));
}

TEST(DirWatcherFiles, ScanFiltersAndRecursion) {
  TempDir dir;
  dir.write("a.csv", "1");
  dir.write("B.CSV", "12345");
  dir.write("c.txt", "123");
  dir.write("old.csv", "1234");
  // An hour old, this file passes the first scan, which has no age limit, and fails the second,
  // which allows 30 minutes.
  set_mtime((dir.path() / "old.csv").string(), 3600);
  dir.write("sub/deep.csv", "12");
  fs::create_directory(dir.path() / "dir.csv");  // a directory never is a file
  fs::create_directory_symlink(dir.path() / "sub", dir.path() / "linked.csv");  // a link is

  std::vector<FileEntry> flat;
  scan_directory(dir.str(), "*.csv", false, 0, 0, flat);
  sort_file_entries(flat, "name", "asc");
  // The pattern and the name order both ignore ASCII case: "*.csv" takes B.CSV, and it sorts after
  // a.csv although the byte 'B' is smaller than 'a'. The link to a folder is listed here, while
  // read_file_entry refuses links.
  EXPECT_EQ(names(flat), (std::vector<std::string>{"a.csv", "B.CSV", "linked.csv", "old.csv"}));

  std::vector<FileEntry> deep;
  // The arguments after the recursion flag are the age limit in minutes, 30, and the minimum size
  // in bytes, 2. The 1-byte a.csv is too small and old.csv is too old at 60 minutes, while the
  // 2-byte deep.csv just passes because the minimum is inclusive.
  scan_directory(dir.str(), "*.csv", true, 30, 2, deep);
  sort_file_entries(deep, "name", "asc");
  // deep.csv appears once, although linked.csv leads to the same folder: recursion lists a link
  // but does not descend into it, which also keeps links from forming a loop.
  EXPECT_EQ(names(deep), (std::vector<std::string>{"B.CSV", "deep.csv", "linked.csv"}));
  for (const FileEntry& e : deep) {
    if (e.filename == "deep.csv") EXPECT_EQ(e.directory, (dir.path() / "sub").string());
  }

  std::vector<FileEntry> none;
  // A missing directory is no error for the scan; the output list simply stays empty.
  scan_directory((dir.path() / "missing").string(), "*", true, 0, 0, none);
  EXPECT_TRUE(none.empty());
}

TEST(DirWatcherFiles, ScanOrderIsStableBothWays) {
  auto entry = [](std::string name, std::uint64_t size, std::uint64_t ticks, std::optional<std::string> created) {
    FileEntry e;
    e.filename = std::move(name);
    e.size = size;
    e.modified_ticks = ticks;
    e.created_at = std::move(created);
    return e;
  };
  // The listing is built to contain ties: b and a share size 10, and C and d have no creation
  // time. Their order here decides the result wherever the sort key is equal.
  const std::vector<FileEntry> listed = {
      entry("b", 10, 3, "2024-01-02T00:00:00+00:00"), entry("C", 5, 1, std::nullopt),
      entry("a", 10, 2, "2024-01-01T00:00:00+00:00"), entry("d", 1, 4, std::nullopt)};
  struct Case {
    const char* by;
    const char* dir;
    std::vector<std::string> order;
  };
  // An unknown sort field falls back to the name. Descending order turns the comparison round and
  // keeps the sort stable, so it is not the ascending list reversed: by size, b stays before a in
  // both directions because that is how they were listed.
  const Case cases[] = {
      {"name", "asc", {"a", "b", "C", "d"}},
      {"whatever", "desc", {"d", "C", "b", "a"}},
      {"size", "asc", {"d", "C", "b", "a"}},
      {"size", "desc", {"b", "a", "C", "d"}},  // equal sizes keep their listing order
      {"modified", "asc", {"C", "a", "b", "d"}},
      {"created", "asc", {"C", "d", "a", "b"}},  // absent first
      {"created", "DESC", {"C", "d", "a", "b"}},  // only "desc" reverses
  };
  for (const Case& c : cases) {
    // Sorting works in place, so each case takes a fresh copy; otherwise ties would depend on the
    // order the previous case left behind.
    std::vector<FileEntry> entries = listed;
    sort_file_entries(entries, c.by, c.dir);
    EXPECT_EQ(names(entries), c.order) << c.by << " " << c.dir;
  }
  // Compared are "a" and "C". With case folded "a" comes first and the result is negative; by
  // bytes 'C' would come first. Descending order changes the sign of the same comparison.
  EXPECT_TRUE(compare_file_entries("name", "asc", listed[2], listed[1]) < 0);
  EXPECT_TRUE(compare_file_entries("name", "desc", listed[2], listed[1]) > 0);
}

TEST(DirWatcherFiles, RowsOfSeenAndGoneFiles) {
  FileEntry e;
  e.path = "/in/a.csv";
  e.filename = "a.csv";
  e.extension = "csv";
  e.directory = "/in";
  e.size = 42;
  e.modified_at = "2024-01-01T00:00:00+00:00";
  // Without a change kind the row has the seven file columns only. Passing a kind, as below,
  // appends the event and the old path, so a scan row and a watch row have different schemas.
  plan::Row scan = build_file_event_row(e, std::nullopt, std::nullopt);
  EXPECT_EQ(scan.names(), (std::vector<std::string>{"path", "filename", "extension", "directory", "size",
                                                    "created_at", "modified_at"}));
  EXPECT_EQ(scan.values[4], plan::Value::integer(42));
  // created_at was never set on the entry, and an absent time becomes null in the row, not empty
  // text.
  EXPECT_TRUE(scan.values[5].is_null());
  EXPECT_EQ(scan.values[6], plan::Value::string("2024-01-01T00:00:00+00:00"));

  plan::Row renamed = build_file_event_row(e, ChangeKind::renamed, "/in/old.csv");
  ASSERT_EQ(renamed.size(), 9u);
  EXPECT_EQ(renamed.names()[7], "event");
  EXPECT_EQ(renamed.values[7], plan::Value::string("rename"));
  EXPECT_EQ(renamed.values[8], plan::Value::string("/in/old.csv"));

  // A file that is gone cannot be examined any more, so name, extension and directory are cut out
  // of the path. Size and both times are null, and the schema stays that of other watch rows so
  // that downstream nodes see one shape.
  plan::Row gone = build_gone_file_row("/in/x.tar.gz", ChangeKind::deleted, std::nullopt);
  EXPECT_EQ(gone.schema, renamed.schema);
  EXPECT_EQ(gone.values[1], plan::Value::string("x.tar.gz"));
  EXPECT_EQ(gone.values[2], plan::Value::string("gz"));
  EXPECT_EQ(gone.values[3], plan::Value::string("/in"));
  for (int i : {4, 5, 6, 8}) EXPECT_TRUE(gone.values[i].is_null()) << i;
  EXPECT_EQ(gone.values[7], plan::Value::string("delete"));
}

TEST(DirWatcherDedup, SettingsAndKeys) {
  // The store of a node watching "/d", from its settings.
  auto dedup_in_d = [](Json props) -> Result<DedupSettings> {
    DirWatcherSettings s = read_dir_watcher_settings(spec_of(std::move(props)));
    // An unknown mode is kept as an error inside the settings, so it must be handed on before the
    // mode is dereferenced below.
    if (!s.dedup_mode) return std::move(s.dedup_mode).take_error();
    return dedup_settings_in(*s.dedup_mode, s.dedup_file, "/d");
  };
  EXPECT_EQ(dedup_in_d({{"dedupMode", "Path"}}).error(), "unknown deduplication 'Path'");
  // Only the exact text "file" chooses the file store. "disk" falls back to memory, which shows as
  // settings without a state file.
  auto memory = dedup_in_d({{"dedupMode", "path"}, {"dedupStore", "disk"}});
  ASSERT_TRUE(memory);
  EXPECT_FALSE(memory->state_file);
  auto relative = dedup_in_d({{"dedupMode", "path"}, {"dedupStore", "file"}, {"dedupFile", "state/seen.json"}});
  // A relative state file is placed under the watched directory, an absolute one is taken as it
  // is, and a blank name gives the default file name.
  EXPECT_EQ(relative->state_file, "/d/state/seen.json");
  auto absolute = dedup_in_d({{"dedupMode", "path"}, {"dedupStore", "file"}, {"dedupFile", "/var/seen.json"}});
  EXPECT_EQ(absolute->state_file, "/var/seen.json");
  auto fallback = dedup_in_d({{"dedupMode", "hash"}, {"dedupStore", "file"}, {"dedupFile", " "}});
  EXPECT_EQ(fallback->state_file, "/d/.velmora_dw_state.json");

  TempDir dir;
  std::string file = dir.write("a.txt", "hello");
  FileEntry e = *read_file_entry(file);
  EXPECT_EQ(dedup_key(DedupMode::path, e), "p:" + file);
  // The hash key depends on the content alone. Another file holding "hello" gets the same key in a
  // later test, whatever its path.
  EXPECT_EQ(dedup_key(DedupMode::hash, e), "h:2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  std::string mtime_key = *dedup_key(DedupMode::path_mtime, e);
  EXPECT_TRUE(mtime_key.starts_with("m:" + file + "|"));
  EXPECT_TRUE(mtime_key.ends_with("00|5"));  // nanoseconds in 100-ns steps, then the size
  EXPECT_FALSE(dedup_key(DedupMode::none, e));
  FileEntry missing = e;
  missing.path = (dir.path() / "gone").string();
  // The copied entry still has its size and times, but hashing has to open the path, and without
  // content there is no key.
  EXPECT_FALSE(dedup_key(DedupMode::hash, missing));
}

TEST(DirWatcherDedup, MemoryStoreCommitsOnlyOnSaveAndForgets) {
  const std::string key = "run-mem::w";
  DedupSettings settings{DedupMode::path, std::nullopt};
  // Loading again for the same key stands for the next run: it sees what was committed under that
  // key and nothing that another store still holds unsaved.
  auto fresh = [&] { return *load_dedup_store(settings, key); };
  FileEntry a;
  a.path = "/x/a";
  DedupStore first = *load_dedup_store(settings, key);
  EXPECT_TRUE(mark_file_seen(first, a));
  EXPECT_FALSE(mark_file_seen(first, a));  // the same key twice in one run
  DedupStore before_save = fresh();
  EXPECT_TRUE(mark_file_seen(before_save, a));  // not committed yet
  ASSERT_TRUE(save_dedup_state(first).ok());
  DedupStore after_save = fresh();
  EXPECT_FALSE(mark_file_seen(after_save, a));
  // The committed set lives outside the store objects and outlasts them, so it has to be dropped
  // by key; after that the same file counts as new.
  forget_memory_dedup_set(key);
  DedupStore after_forget = fresh();
  EXPECT_TRUE(mark_file_seen(after_forget, a));
}

TEST(DirWatcherDedup, StateFileRoundTrip) {
  TempDir dir;
  const std::string state = (dir.path() / "seen.json").string();
  DedupSettings settings{DedupMode::path, state};
  // b is marked before a on purpose: the saved file lists a first, which shows that the keys are
  // written sorted and not in the order they were seen.
  FileEntry b, a;
  b.path = "/x/b";
  a.path = "/x/a";

  DedupStore store = *load_dedup_store(settings, "k");  // missing file: empty
  EXPECT_TRUE(mark_file_seen(store, b));
  EXPECT_TRUE(mark_file_seen(store, a));
  ASSERT_TRUE(save_dedup_state(store).ok());
  EXPECT_EQ(dir.read("seen.json"), "[\n  \"p:/x/a\",\n  \"p:/x/b\"\n]");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);  // no temporary left
  // The state file lists paths, so group and others get no permission on it.
  EXPECT_EQ(fs::status(state).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  DedupStore reread = *load_dedup_store(settings, "k");
  EXPECT_FALSE(mark_file_seen(reread, a));

  // The file is changed behind the store's back. The next load has to read it again, so a key
  // removed by hand makes its file new again.
  dir.write("seen.json", "[]");
  DedupStore empty = *load_dedup_store(settings, "k");
  EXPECT_TRUE(mark_file_seen(empty, a));

  dir.write("seen.json", "{\"a\": 1}");
  // Valid JSON of the wrong shape, a wrong element type and broken JSON each fail the load.
  // Starting empty instead would report known files again and let the next save overwrite the
  // file.
  auto object = load_dedup_store(settings, "k");
  ASSERT_FALSE(object.ok());
  EXPECT_EQ(object.error(), "the state file '" + state + "' is not valid: invalid type: map, expected a sequence of strings");
  dir.write("seen.json", "[1]");
  EXPECT_TRUE(load_dedup_store(settings, "k").error().starts_with("the state file '" + state + "' is not valid: "));
  dir.write("seen.json", "[");
  EXPECT_TRUE(load_dedup_store(settings, "k").error().starts_with("the state file '" + state + "' is not valid: "));

  fs::remove(state);
  fs::create_directory(state);  // exists but cannot be read as a file
  // A directory in place of the state file fails the load, unlike the FIFO in a later test, which
  // only gives a warning.
  EXPECT_TRUE(load_dedup_store(settings, "k").error().starts_with("cannot read the state file '" + state + "': "));
}

TEST(DirWatcherDedup, StateFileFoldersAreMadeAtOpen) {
  TempDir dir;
  // Made at open, so that the save after the rows went downstream cannot fail for them.
  const std::string state = (dir.path() / "state" / "deep" / "seen.json").string();
  DedupStore store = *load_dedup_store(DedupSettings{DedupMode::path, state, dir.str()}, "k");
  EXPECT_TRUE(fs::is_directory(dir.path() / "state" / "deep"));
  FileEntry a;
  a.path = "/x/a";
  mark_file_seen(store, a);
  ASSERT_TRUE(save_dedup_state(store).ok());
  EXPECT_EQ(dir.read("state/deep/seen.json"), "[\n  \"p:/x/a\"\n]");

  // A folder that cannot be made fails the open, before any row.
  dir.write("blocker", "");
  const std::string blocked = (dir.path() / "blocker" / "seen.json").string();
  auto refused = load_dedup_store(DedupSettings{DedupMode::path, blocked, dir.str()}, "k");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("cannot write the state file '" + blocked + "': ")) << refused.error();

  // Nothing is made beside a watched directory that does not exist.
  const std::string gone = (dir.path() / "missing" / "sub" / "seen.json").string();
  // Creating the parents of this path would bring the watched directory itself into being and hide
  // that it is missing. The load therefore succeeds and creates nothing.
  ASSERT_TRUE(load_dedup_store(DedupSettings{DedupMode::path, gone, dir.str() + "/missing"}, "k").ok());
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(DirWatcherDedup, OnlyRegularFilesAreHashedOrReadAsState) {
  TempDir dir;
  const std::string fifo = (dir.path() / "pipe.csv").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/null", dir.path() / "null.csv");
  fs::create_symlink("/dev/zero", dir.path() / "zero.csv");
  const std::string regular = dir.write("real.csv", "hello");
  fs::create_symlink(regular, dir.path() / "link.csv");
  // Opening a FIFO for reading waits for a writer and /dev/zero never ends, so hashing either
  // would hang the run. The file type is checked first, and the result carries a warning in place
  // of a key.
  for (const char* name : {"pipe.csv", "null.csv", "zero.csv"}) {
    FileEntry e;
    e.path = (dir.path() / name).string();
    FileKey key = file_dedup_key(DedupMode::hash, e);
    EXPECT_FALSE(key.key) << name;
    EXPECT_EQ(key.warning, "'" + e.path + "' is not a regular file: not hashed, emitted without deduplication");
  }
  FileEntry link;
  link.path = (dir.path() / "link.csv").string();
  // Here the link is followed to its target, so a link to a regular file is hashed like the file
  // itself.
  EXPECT_EQ(file_dedup_key(DedupMode::hash, link).key,
            "h:2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");

  // A state file that is a FIFO is not read (it would wait for a writer): the run starts
  // empty, and the save replaces it.
  auto store = load_dedup_store(DedupSettings{DedupMode::path, fifo, dir.str()}, "k");
  ASSERT_TRUE(store.ok()) << store.error();
  EXPECT_TRUE(store->seen.empty());
  EXPECT_EQ(store->warnings, std::vector<std::string>{"the state file '" + fifo + "' is not a regular file: not read"});
  mark_file_seen(*store, link);
  ASSERT_TRUE(save_dedup_state(*store).ok());
  // The save puts a new regular file under the name and does not write into the FIFO, where it
  // would wait for a reader.
  EXPECT_TRUE(fs::is_regular_file(fifo));
}

TEST(DirWatcherDedup, StateFileAndItsTemporariesAreRecognised) {
  const std::optional<std::string> state = "/in/.velmora_dw_state.json";
  EXPECT_TRUE(is_dedup_state_file(state, "/in/.velmora_dw_state.json"));
  // Paths are compared after cleaning, so a doubled slash still names the same file.
  EXPECT_TRUE(is_dedup_state_file(state, "/in//.velmora_dw_state.json"));
  // A temporary carries the state file's name without .json, then a dot, six characters and .tmp.
  // It has to be recognised too, or a save would show up as a change in the watched folder.
  EXPECT_TRUE(is_dedup_state_file(state, "/in/.velmora_dw_state.a1B2c3.tmp"));
  EXPECT_FALSE(is_dedup_state_file(state, "/other/.velmora_dw_state.json"));
  EXPECT_FALSE(is_dedup_state_file(state, "/in/data.json"));
  EXPECT_FALSE(is_dedup_state_file(std::nullopt, "/in/.velmora_dw_state.json"));
  EXPECT_TRUE(is_state_file_name("seen.json", "seen.json"));
  // The name must match in full: a backup with a further suffix is an ordinary file.
  EXPECT_FALSE(is_state_file_name("seen.json", "seen.json.bak"));
}

}  // namespace
}  // namespace velmora::nodes::dir_watcher
