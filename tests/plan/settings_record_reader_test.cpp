// The one reader of typed settings records: each rule of a record (member walk, array form,
// long and short arrays, required members) decides which message a faulty record gives.
#include "plan/settings_record_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

namespace velmora::plan {
namespace {

using json::Json;

// One member of each shape: text, flag and list. A member that is absent and not required keeps
// its default, which is why outcome prints false for b when a config leaves it out.
struct Rec {
  std::string a;
  bool b = false;
  std::vector<std::string> c;
};

// The order matters twice: array elements are matched to members by position, so ["v", true] fills
// a and then b, and the declared walk checks members in this order. The trailing true makes a the
// one required member.
constexpr std::array<SettingsMember<Rec>, 3> kRecMembers{{
    {"a", settings_text<Rec, &Rec::a>, true},
    {"b", settings_bool<Rec, &Rec::b>},
    {"c", settings_list<Rec, std::string, &Rec::c, read_settings_string>},
}};

// Repeated members are handed over as paths beside the config, because a parsed object no longer
// shows that a key came twice. EXPECT_TRUE does not stop the test, so a failed read returns an
// empty spec instead of dereferencing an error.
NodeSpec spec_repeating(const Json& config, const std::vector<std::string>& repeated) {
  Json envelope = {{"props", Json::object()}, {"config", config}};
  if (!repeated.empty()) envelope[std::string(kRepeatedMembersKey)] = repeated;
  auto spec = read_node_spec(envelope);
  EXPECT_TRUE(spec.ok());
  return spec.ok() ? *spec : NodeSpec();
}

// Folds success and failure into one string, so a single comparison covers both. A record with a =
// v, b unset and c = [p, q] reads v|false|p|q.
std::string outcome(const Result<Rec>& r) {
  if (!r.ok()) return r.error();
  std::string out = r->a + "|" + (r->b ? "true" : "false");
  for (const std::string& c : r->c) out += "|" + c;
  return out;
}

TEST(SettingsRecordReader, RulesDecideTheMessage) {
  // Each record sets the rules its cases are about and leaves the rest at their defaults. The
  // short_text is what follows "expected" when an array is too short.
  constexpr SettingsRecord document{.name = "struct Rec", .short_text = "struct Rec with 3 elements"};
  constexpr SettingsRecord declared{.name = "struct Rec", .walk = MemberWalk::declared};
  constexpr SettingsRecord repeats_first{.name = "struct Rec", .walk = MemberWalk::repeats_first};
  constexpr SettingsRecord read_then_long{.name = "struct Rec", .long_array_first = false};
  constexpr SettingsRecord at_least_two{.name = "struct Rec", .short_text = "two", .array_min = 2};
  constexpr SettingsRecord objects_only{.name = "struct Rec", .array_form = false};
  struct Case {
    const char* what;
    const SettingsRecord& record;
    Json config;
    std::vector<std::string> repeated;
    std::string expected;
  };
  // The same faults give different messages under different rules. With b = 1 ahead of a repeated
  // a, the document walk stops at b's type, while the declared walk starts with a and reports the
  // repeat. The array ["v", 1, null, 4] has four elements for three members: by default its length
  // is refused at once, but with long_array_first off the elements are read first and the 1 given
  // for b fails.
  const Case cases[] = {
      {"object, unknown members skipped", document, {{"x", 1}, {"c", {"p", "q"}}, {"a", "v"}}, {}, "v|false|p|q"},
      {"array, trailing members cut", document, Json::array({"v", true}), {}, "v|true"},
      {"document order: the first fault met", document, {{"b", 1}, {"a", "v"}}, {"/config/a"},
       "invalid type: integer `1`, expected a boolean"},
      {"declared order: the first member's repeat", declared, {{"b", 1}, {"a", "v"}}, {"/config/a"},
       "duplicate field `a`"},
      {"declared order: a member's type before a later repeat", declared, {{"c", 1}, {"a", 2}}, {"/config/c"},
       "invalid type: integer `2`, expected a string"},
      {"repeats first, whatever the order of faults", repeats_first, {{"c", 1}, {"a", 2}}, {"/config/c"},
       "duplicate field `c`"},
      {"repeats first, then the document's order", repeats_first, {{"c", 1}, {"a", 2}}, {},
       "invalid type: integer `1`, expected a sequence"},
      {"a required member missing", document, {{"b", true}}, {}, "missing field `a`"},
      {"a long array refused first", document, Json::array({"v", 1, nullptr, 4}), {},
       "invalid length 4, expected fewer elements in array"},
      {"a long array refused after its elements", read_then_long, Json::array({"v", 1, nullptr, 4}), {},
       "invalid type: integer `1`, expected a boolean"},
      {"a long array of good elements", read_then_long, Json::array({"v", true, Json::array(), 4}), {},
       "invalid length 4, expected fewer elements in array"},
      {"an array cut before a required member", document, Json::array(), {},
       "invalid length 0, expected struct Rec with 3 elements"},
      {"an array shorter than its minimum", at_least_two, Json::array({"v"}), {}, "invalid length 1, expected two"},
      {"an array where only objects are read", objects_only, Json::array({"v"}), {},
       "invalid type: sequence, expected struct Rec"},
      {"another JSON type", document, "v", {}, "invalid type: string \"v\", expected struct Rec"},
      {"a list element of the wrong type", document, {{"a", "v"}, {"c", {"p", false}}}, {},
       "invalid type: boolean `false`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const NodeSpec spec = spec_repeating(c.config, c.repeated);
    // The path has to name the place the value came from, since repeats are looked up by path:
    // member a under /config matches the entry /config/a.
    EXPECT_EQ(outcome(read_settings_record<Rec>(SettingsAt{&spec, "/config"}, spec.config(), c.record, kRecMembers)),
              c.expected);
    // Without the envelope no repeat is known.
    if (!c.repeated.empty()) {
      // substr(8) cuts the eight characters of "/config/" and leaves the member name. The check is
      // for inequality because the remaining outcome differs by case: some configs have another
      // fault, others may read well.
      EXPECT_NE(outcome(read_settings_record<Rec>(SettingsAt{}, c.config, c.record, kRecMembers)),
                "duplicate field `" + c.repeated.front().substr(8) + "`");
    }
  }
}

// Reads one map entry. The position passed in is that of the entry, so a repeat inside it can be
// found under its own path.
Result<Rec> read_rec(const SettingsAt& at, const Json& v) {
  return read_settings_record<Rec>(at, v, {.name = "struct Rec"}, kRecMembers);
}

TEST(SettingsRecordReader, MapsOfRecordsKnowTheirKeysInTheEnvelope) {
  const Json config = {{"m", {{"a/b~c", {{"a", "v"}}}, {"k", {{"a", "w"}, {"b", true}}}}}};
  struct Case {
    std::vector<std::string> repeated;
    bool refuse_repeated_keys;
    std::string expected;
  };
  // Paths escape keys as JSON Pointer does, ~ as ~0 and / as ~1, so the key a/b~c is listed as
  // a~1b~0c, while the message shows it unescaped. The flag governs the map's own keys: with
  // false, a repeated b inside the record k is still refused.
  const Case cases[] = {
      {{}, true, "a/b~c=v|false k=w|true "},
      {{"/config/m/a~1b~0c"}, true, "duplicate field `a/b~c`"},
      {{"/config/m/a~1b~0c"}, false, "a/b~c=v|false k=w|true "},
      {{"/config/m/k/b"}, false, "duplicate field `b`"},
  };
  for (const Case& c : cases) {
    const NodeSpec spec = spec_repeating(config, c.repeated);
    std::map<std::string, Rec> out;
    // The position and the value must step down to m together, or the repeats would be looked up
    // at the wrong path.
    auto r = read_settings_map(SettingsAt{&spec, "/config"}.child("m"), spec.config()["m"], read_rec,
                               c.refuse_repeated_keys, out);
    std::string got;
    if (!r.ok()) {
      got = r.error();
    } else {
      for (const auto& [key, rec] : out) got += key + "=" + outcome(rec) + " ";
    }
    EXPECT_EQ(got, c.expected) << (c.repeated.empty() ? "" : c.repeated.front());
  }
  std::map<std::string, Rec> out;
  EXPECT_EQ(read_settings_map(SettingsAt{}, Json::array(), read_rec, true, out).error(),
            "invalid type: sequence, expected a map");
}

}  // namespace
}  // namespace velmora::plan
