// The dir_watcher's pure rules: wildcard names, event kinds, its settings, where the directory
// comes from, the settings a listening lane reads, and how raw events become changes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "nodes/dir_watcher/dir_watcher_events.h"
#include "nodes/dir_watcher/dir_watcher_settings.h"
#include "support/node_props.h"

namespace velmora::nodes::dir_watcher {
namespace {

using json::Json;
using test::spec_of;

// Table-driven checks of rules that need no files, node or engine. Node properties go through
// spec_of into a spec, are read as scan or watch settings or as listening settings, and the
// directory is then resolved from fixed text, a lane variable or a row. The two readers differ on
// purpose in how strictly they take a value, so each has its own table. Name patterns, event kinds
// and the translation of raw events are tested by calling their functions directly.
TEST(DirWatcherPattern, WildcardsOnBytes) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  // A pattern must cover the whole name, so "*.csv" refuses a.csv.bak, while a star may also stand
  // for nothing. "*a*b*c" needs its letters in that order with c at the end. The literals are
  // split before the "c" because it is a hex digit and would otherwise be read as part of the
  // escape \xA8.
  const Case cases[] = {
      {"*", "", true},
      {"*", "anything.txt", true},
      {"*.CSV", "a.csv", true},
      {"*.csv", "a.csv.bak", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "a\xC3\xA8" "c", false},  // a two-byte character is two bytes for '?'
      {"a??c", "a\xC3\xA8" "c", true},
      {"\xC3\x88*", "\xC3\xA8x", false},  // only ASCII letters fold
      {"*a*b*c", "xxaxxbxxc", true},
      {"*a*b*c", "xxaxxcxxb", false},
      {"report_*_2024.*", "REPORT_jan_2024.xlsx", true},
      {"abc", "abcd", false},
      {"", "", true},
      {"***", "x", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(match_file_pattern(c.pattern, c.name), c.matches) << c.pattern << " / " << c.name;
  }
}

TEST(DirWatcherEventKinds, ParsedFromTheEventsText) {
  auto kinds = [](std::initializer_list<ChangeKind> list) {
    ChangeKindSet set;
    for (ChangeKind k : list) set.add(k);
    return set;
  };
  // Empty text means every kind, and so does "all" in any case and with spaces around it.
  EXPECT_EQ(parse_watch_event_kinds(""), ChangeKindSet::all());
  EXPECT_EQ(parse_watch_event_kinds("  ALL "), ChangeKindSet::all());
  EXPECT_EQ(parse_watch_event_kinds("Create, DELETE"), kinds({ChangeKind::created, ChangeKind::deleted}));
  // Empty and unknown parts are skipped while the known ones count, so this gives updates only.
  EXPECT_EQ(parse_watch_event_kinds("modify,,bogus"), kinds({ChangeKind::updated}));
  EXPECT_EQ(parse_watch_event_kinds("rename"), kinds({ChangeKind::renamed}));
  // If no known name is left, the result is every kind and not the empty set, with which the
  // watcher would never report anything.
  EXPECT_EQ(parse_watch_event_kinds("bogus, other"), ChangeKindSet::all());
}

// Turns the settings into one line, so a case can compare them all at once and a failure shows
// each value. The parts added after the fixed text appear only when they differ from the default,
// which keeps the expected lines short.
std::string describe(const DirWatcherSettings& s) {
  std::string out = fmt::format(
      "{} watch={} continuous={} dir={}|{}|{}|{} min={} age={} limit={} stability={} recursive={} sort={} {} "
      "timeout={} debounce={}",
      s.mode, s.watching, s.continuous, s.directory.path_source, s.directory.path_field, s.directory.lane_var_name,
      s.directory.directory, s.min_size, s.max_age_min, s.limit, s.stability_ms, s.recursive, s.sort_by, s.sort_dir,
      s.watch_timeout_sec, s.debounce_ms);
  if (s.pattern != "*") out += " pattern=" + s.pattern;
  if (!(s.events == ChangeKindSet::all())) out += " events=some";
  // A refused mode has to return here: the lines below dereference the mode, which holds an error
  // in that case.
  if (!s.dedup_mode) return out + " dedup refused: " + s.dedup_mode.error();
  // The mode is printed as its enum number. In the cases below, path shows as 1, path_mtime as 2
  // and hash as 3.
  if (*s.dedup_mode != DedupMode::none) out += fmt::format(" dedup={}", static_cast<int>(*s.dedup_mode));
  if (s.dedup_file) out += " file=" + *s.dedup_file;
  return out;
}

TEST(DirWatcherSettings, ReadFromTheProps) {
  struct Case {
    const char* name;
    Json props;
    std::string settings;  // describe() of what is read
    std::string unused;    // the end of the unused-props line
  };
  // The four parts of the directory are source, row field, lane variable and fixed text. The last
  // two are empty by default, hence the two bars at the end.
  const std::string scan = "scan watch=false continuous=false dir=static|path||";
  const std::string plain = " min=0 age=0 limit=0 stability=0 recursive=false sort=name asc timeout=0 debounce=0";
  // A property counts as used only if the chosen mode reads it, so a scan lists the watch settings
  // as unused. In a watch, a timeout of 0 becomes 86400 seconds, an unreadable one the default of
  // 300, and a gap of 10 ms is raised to 50. Continuous listening marks debounceMs as used
  // although its value is left at 0 here. The directory loses its outer spaces but keeps its last
  // slash, which is dropped when it is resolved.
  const Case cases[] = {
      {"defaults", Json::object(), scan + plain, "0 props received, all used"},
      {"scan settings",
       {{"directory", " /srv/in/ "}, {"pattern", "*.csv"}, {"events", "delete"}, {"minSize", "10"}, {"maxAgeMin", 5},
        {"limit", 2}, {"recursive", "yes"}, {"sortBy", "size"}, {"sortDir", "desc"}},
       "scan watch=false continuous=false dir=static|path||/srv/in/ min=10 age=5 limit=2 stability=0 recursive=true "
       "sort=size desc timeout=0 debounce=0 pattern=*.csv events=some",
       "9 props received, all used"},
      {"watch settings unread in a scan",
       {{"mode", "oneshot"}, {"submode", "continuo"}, {"stabilityMs", 10}, {"watchTimeoutSec", 5}, {"debounceMs", 9}},
       "oneshot watch=false continuous=false dir=static|path||" + plain,
       "5 props received, unused: debounceMs, stabilityMs, submode, watchTimeoutSec"},
      {"a mode in another case scans", {{"mode", "Watch"}}, "Watch watch=false continuous=false dir=static|path||" + plain,
       "1 props received, all used"},
      {"a watch with its defaults", {{"mode", "watch"}},
       "watch watch=true continuous=false dir=static|path|| min=0 age=0 limit=0 stability=0 recursive=false sort=name "
       "asc timeout=300 debounce=300",
       "1 props received, all used"},
      {"a watch: 0 s is a day, a short gap is 50 ms",
       {{"mode", "watch"}, {"stabilityMs", "200"}, {"watchTimeoutSec", 0}, {"debounceMs", 10}},
       "watch watch=true continuous=false dir=static|path|| min=0 age=0 limit=0 stability=200 recursive=false "
       "sort=name asc timeout=86400 debounce=50",
       "4 props received, all used"},
      {"51 ms stays", {{"mode", "watch"}, {"debounceMs", "51"}, {"watchTimeoutSec", "x"}},
       "watch watch=true continuous=false dir=static|path|| min=0 age=0 limit=0 stability=0 recursive=false sort=name "
       "asc timeout=300 debounce=51",
       "3 props received, all used"},
      {"continuous: the lane reads the gap",
       {{"mode", "watch"}, {"submode", "continuo"}, {"debounceMs", "80"}, {"watchTimeoutSec", 5}},
       "watch watch=true continuous=true dir=static|path|| min=0 age=0 limit=0 stability=0 recursive=false sort=name "
       "asc timeout=0 debounce=0",
       "4 props received, unused: watchTimeoutSec"},
      {"the flow", {{"pathSource", "flow"}, {"pathField", "dir"}, {"directory", "/d"}},
       "scan watch=false continuous=false dir=flow|dir||" + plain, "3 props received, unused: directory"},
      {"a lane variable", {{"pathSource", "lane_var"}, {"laneVarName", "inbox"}, {"pathField", "dir"}},
       "scan watch=false continuous=false dir=lane_var|path|inbox|" + plain, "3 props received, unused: pathField"},
      {"an unknown deduplication", {{"dedupMode", "Path"}, {"dedupStore", "file"}},
       scan + plain + " dedup refused: unknown deduplication 'Path'", "2 props received, unused: dedupStore"},
      {"the in-memory store", {{"dedupMode", "path"}, {"dedupStore", "disk"}, {"dedupFile", "x.json"}},
       scan + plain + " dedup=1", "3 props received, unused: dedupFile"},
      {"the file store's default file", {{"dedupMode", "hash"}, {"dedupStore", "file"}},
       scan + plain + " dedup=3 file=.velmora_dw_state.json", "2 props received, all used"},
      {"the file store's file as written", {{"dedupMode", "path_mtime"}, {"dedupStore", "file"}, {"dedupFile", " s/seen.json "}},
       scan + plain + " dedup=2 file=s/seen.json", "3 props received, all used"},
      {"no deduplication reads no store", {{"dedupMode", "none"}, {"dedupStore", "file"}, {"dedupFile", "x.json"}},
       scan + plain, "3 props received, unused: dedupFile, dedupStore"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same spec object has to serve both checks: reading the settings records on it which
    // properties were used, and the unused line is made from that record. Swapping the two checks
    // would list each property as unused.
    plan::NodeSpec spec = spec_of(c.props);
    EXPECT_EQ(describe(read_dir_watcher_settings(spec)), c.settings);
    EXPECT_EQ(plan::unused_props_line(spec, "dir_watcher", "n"), "[spec][dir_watcher] n: " + c.unused);
  }
}

TEST(DirWatcherDirectory, ResolvedFromItsSource) {
  plan::LaneVariables vars;
  // Spaces and slashes at the ends are removed from a variable's value just as from fixed text, so
  // this one resolves to /data/in.
  vars.emplace("inbox", plan::Value::string(" /data/in// "));
  // A variable that exists but is null gives the same error as one that does not exist.
  vars.emplace("nothing", plan::Value::null());
  plan::Row row = plan::new_empty_row();
  plan::put_row_field(row, "dir", plan::Value::string("/from/row/"));

  struct Case {
    const char* name;
    Json props;
    bool with_row;
    std::string expected;  // or the error text
    bool ok;
  };
  // Only slashes are cut at the end, so a backslash stays, and text made of slashes alone counts
  // as not configured. An unknown source such as "Flow" falls back to the fixed directory. For the
  // flow, no row at all and a row without the field give different errors: the last flow case
  // looks for the default field "path", which the row lacks.
  const Case cases[] = {
      {"static, trailing slashes dropped", {{"directory", "  /srv/drop///"}}, false, "/srv/drop", true},
      {"references stay as written", {{"directory", "${HOME}/in"}}, false, "${HOME}/in", true},
      {"a backslash is kept", {{"directory", "C:\\in\\"}}, false, "C:\\in\\", true},
      {"only slashes", {{"directory", "///"}}, false, "directory not configured", false},
      {"missing", Json::object(), false, "directory not configured", false},
      {"lane variable", {{"pathSource", "lane_var"}, {"laneVarName", "inbox"}}, false, "/data/in", true},
      {"lane variable unnamed", {{"pathSource", "lane_var"}}, false,
       "the directory comes from a lane variable, but no variable is selected", false},
      {"lane variable null", {{"pathSource", "lane_var"}, {"laneVarName", "nothing"}}, false,
       "lane variable 'nothing' is not set", false},
      {"lane variable absent", {{"pathSource", "lane_var"}, {"laneVarName", "gone"}}, false,
       "lane variable 'gone' is not set", false},
      {"flow without a row", {{"pathSource", "flow"}, {"pathField", "dir"}}, false,
       "the directory comes from the incoming flow, but no row arrived (field 'dir')", false},
      {"flow", {{"pathSource", "flow"}, {"pathField", "dir"}}, true, "/from/row", true},
      {"flow, field missing", {{"pathSource", "flow"}}, true, "directory not configured", false},
      {"source compared exactly", {{"pathSource", "Flow"}, {"directory", "/d"}}, true, "/d", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null row stands for a flow that delivered nothing; the other sources do not look at the
    // row.
    Result<std::string> r =
        resolve_watch_directory(read_dir_watcher_settings(spec_of(c.props)).directory, vars, c.with_row ? &row : nullptr);
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(c.ok ? *r : r.error(), c.expected);
  }
}

TEST(DirWatcherListeningSettings, StateFileNameOnlyForTheFileStore) {
  struct Case {
    Json props;
    std::optional<std::string> state_file_name;
  };
  // The listening lane keeps just the last part of the state file's path: " state/seen.json " is
  // trimmed and gives seen.json. With the memory store, or with deduplication off, there is no
  // file to leave out and so no name.
  const Case cases[] = {
      {Json::object(), std::nullopt},
      {{{"dedupMode", "path"}}, std::nullopt},
      {{{"dedupMode", "path"}, {"dedupStore", "disk"}}, std::nullopt},
      {{{"dedupMode", "none"}, {"dedupStore", "file"}}, std::nullopt},
      {{{"dedupMode", "hash"}, {"dedupStore", "file"}}, ".velmora_dw_state.json"},
      {{{"dedupMode", "hash"}, {"dedupStore", "file"}, {"dedupFile", " state/seen.json "}}, "seen.json"},
      {{{"dedupMode", "hash"}, {"dedupStore", "file"}, {"dedupFile", "/var/lib/w/seen.json"}}, "seen.json"},
  };
  for (const Case& c : cases) {
    // The result is dereferenced without a check because none of these cases takes its directory
    // from the flow, which is what the reader refuses.
    DirWatcherListeningSettings s = *read_dir_watcher_listening_settings(spec_of(c.props));
    EXPECT_EQ(s.state_file_name, c.state_file_name) << c.props.dump();
    EXPECT_EQ(s.pattern, "*");
    EXPECT_EQ(s.events, ChangeKindSet::all());
  }
  // The pattern and the event kinds are checked apart from the table, since its cases leave both
  // at their defaults.
  DirWatcherListeningSettings s = *read_dir_watcher_listening_settings(spec_of({{"pattern", "*.csv"}, {"events", "delete"}}));
  EXPECT_EQ(s.pattern, "*.csv");
  EXPECT_TRUE(s.events.contains(ChangeKind::deleted));
  EXPECT_FALSE(s.events.contains(ChangeKind::created));
}

TEST(DirWatcherListeningSettings, TheFlowRefusedAndRawForms) {
  struct Case {
    const char* name;
    Json props;
    // Empty text means the settings are accepted. With a refusal the remaining fields are not
    // compared, so that case leaves them out.
    std::string refusal;
    std::string path_source;
    std::int64_t debounce_ms;
    bool recursive;
  };
  // This reader is stricter about types than the one for scans and watches: the gap must be text,
  // so the number 400 is passed over for the default of 300, and recursion needs the text "true",
  // not the JSON value or "yes".
  const Case cases[] = {
      {"defaults", Json::object(), "", "static", 300, false},
      {"the flow", {{"pathSource", "flow"}},
       "in continuous listening the directory cannot come from the incoming flow: use a static path or a lane variable"},
      // Compared raw: a padded text is read as the flow, which then has no row to give.
      {"a padded flow", {{"pathSource", " flow "}}, "", "flow", 300, false},
      {"a lane variable", {{"pathSource", "lane_var"}, {"laneVarName", "inbox"}}, "", "lane_var", 300, false},
      {"the gap as a decimal text", {{"debounceMs", " 400 "}}, "", "static", 400, false},
      {"the gap as a number is not taken", {{"debounceMs", 400}}, "", "static", 300, false},
      {"recursive only as the text true", {{"recursive", "true"}}, "", "static", 300, true},
      {"recursive true as a JSON value", {{"recursive", true}}, "", "static", 300, false},
      {"recursive yes", {{"recursive", "yes"}}, "", "static", 300, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<DirWatcherListeningSettings> s = read_dir_watcher_listening_settings(spec_of(c.props));
    if (!c.refusal.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), c.refusal);
      // A refused result holds no settings, so the comparisons below must not be reached.
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s->directory.path_source, c.path_source);
    EXPECT_EQ(s->debounce.count(), c.debounce_ms);
    EXPECT_EQ(s->recursive, c.recursive);
  }
}

TEST(DirWatcherTranslation, EachRawKindGivesItsChanges) {
  using C = ChangeKind;
  struct Case {
    RawEventKind kind;
    std::vector<std::string> paths;
    std::vector<WatchChange> changes;
  };
  // Half a rename is reported as what can be seen of it: arriving is a creation, leaving is a
  // deletion. With both paths the old one comes first and the change is filed under the new one;
  // with a single path the old one stays empty. Metadata, access and unspecified events give no
  // change, because the content did not visibly change. A path that is not valid UTF-8 is
  // repaired, so its text can go into a row.
  const Case cases[] = {
      {RawEventKind::create, {"/d/a", "/d/b"}, {{"/d/a", C::created, {}}, {"/d/b", C::created, {}}}},
      {RawEventKind::rename_to, {"/d/a"}, {{"/d/a", C::created, {}}}},
      {RawEventKind::rename_from, {"/d/a"}, {{"/d/a", C::deleted, {}}}},
      {RawEventKind::rename_both, {"/d/old", "/d/new"}, {{"/d/new", C::renamed, "/d/old"}}},
      {RawEventKind::rename_both, {"/d/a"}, {{"/d/a", C::renamed, {}}}},
      {RawEventKind::rename_any, {"/d/a"}, {{"/d/a", C::renamed, {}}}},
      {RawEventKind::rename_other, {"/d/a"}, {{"/d/a", C::renamed, {}}}},
      {RawEventKind::modify_any, {"/d/a"}, {{"/d/a", C::updated, {}}}},
      {RawEventKind::modify_data, {"/d/a"}, {{"/d/a", C::updated, {}}}},
      {RawEventKind::modify_metadata, {"/d/a"}, {}},
      {RawEventKind::modify_other, {"/d/a"}, {}},
      {RawEventKind::remove, {"/d/a"}, {{"/d/a", C::deleted, {}}}},
      {RawEventKind::access, {"/d/a"}, {}},
      {RawEventKind::any, {"/d/a"}, {}},
      {RawEventKind::other, {"/d/a"}, {}},
      {RawEventKind::create, {"/d/bad\xFF"}, {{"/d/bad\xEF\xBF\xBD", C::created, {}}}},
  };
  for (const Case& c : cases) {
    // The function adds to the list it is given, so each case needs an empty one; a create with
    // two paths adds two changes.
    std::vector<WatchChange> out;
    translate_watch_event(RawFileEvent{c.kind, c.paths}, out);
    EXPECT_EQ(out, c.changes) << static_cast<int>(c.kind);
  }
}

}  // namespace
}  // namespace velmora::nodes::dir_watcher
