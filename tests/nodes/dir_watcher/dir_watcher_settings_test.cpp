// The dir_watcher's pure rules: wildcard names, event kinds, where the directory comes from,
// the settings a listening lane reads, and how raw events become changes.
#include <gtest/gtest.h>

#include "nodes/dir_watcher/dir_watcher_events.h"
#include "nodes/dir_watcher/dir_watcher_settings.h"
#include "support/node_props.h"

namespace velmora::nodes::dir_watcher {
namespace {

using json::Json;
using test::spec_of;

TEST(DirWatcherPattern, WildcardsOnBytes) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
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
  EXPECT_EQ(parse_watch_event_kinds(""), ChangeKindSet::all());
  EXPECT_EQ(parse_watch_event_kinds("  ALL "), ChangeKindSet::all());
  EXPECT_EQ(parse_watch_event_kinds("Create, DELETE"), kinds({ChangeKind::created, ChangeKind::deleted}));
  EXPECT_EQ(parse_watch_event_kinds("modify,,bogus"), kinds({ChangeKind::updated}));
  EXPECT_EQ(parse_watch_event_kinds("rename"), kinds({ChangeKind::renamed}));
  EXPECT_EQ(parse_watch_event_kinds("bogus, other"), ChangeKindSet::all());
}

TEST(DirWatcherDirectory, ResolvedFromItsSource) {
  plan::LaneVariables vars;
  vars.emplace("inbox", plan::Value::string(" /data/in// "));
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
    Result<std::string> r = resolve_watch_directory(spec_of(c.props), vars, c.with_row ? &row : nullptr);
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(c.ok ? *r : r.error(), c.expected);
  }
}

TEST(DirWatcherSettings, StateFileNameOnlyForTheFileStore) {
  struct Case {
    Json props;
    std::optional<std::string> state_file_name;
  };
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
    DirWatchSettings s = read_dir_watch_settings(spec_of(c.props));
    EXPECT_EQ(s.state_file_name, c.state_file_name) << c.props.dump();
    EXPECT_EQ(s.pattern, "*");
    EXPECT_EQ(s.events, ChangeKindSet::all());
  }
  DirWatchSettings s = read_dir_watch_settings(spec_of({{"pattern", "*.csv"}, {"events", "delete"}}));
  EXPECT_EQ(s.pattern, "*.csv");
  EXPECT_TRUE(s.events.contains(ChangeKind::deleted));
  EXPECT_FALSE(s.events.contains(ChangeKind::created));
}

TEST(DirWatcherTranslation, EachRawKindGivesItsChanges) {
  using C = ChangeKind;
  struct Case {
    RawEventKind kind;
    std::vector<std::string> paths;
    std::vector<WatchChange> changes;
  };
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
    std::vector<WatchChange> out;
    translate_watch_event(RawFileEvent{c.kind, c.paths}, out);
    EXPECT_EQ(out, c.changes) << static_cast<int>(c.kind);
  }
}

}  // namespace
}  // namespace velmora::nodes::dir_watcher
