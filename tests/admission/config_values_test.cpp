/*
 * Checks how a configuration file becomes the final variable values of an artifact, and the exact
 * message for each refusal. The stages are tested in the order data passes through them: reading
 * the file, locating it, checking the declarations in the manifest, checking single values against
 * a declaration, merging values over defaults, and writing the outcome into a plan. Most refusals
 * sit in tables whose rows hold an input and the start of the expected message, so rewording a
 * message means changing its row. The declaration and value tests build their input through the
 * two JSON helpers, while the file tests write real files into a temporary folder.
 */
#include <gtest/gtest.h>

#include "admission/config_values.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velmora::admission {
namespace {

using json::Json;
using test::TempDir;

// A parse failure is recorded without stopping the test, and the caller goes on with a
// default-constructed Json. Such a typo in a test's own JSON can therefore show up twice, here and
// again in the later check.
Json parse_json(std::string_view text) {
  auto doc = json::parse(text);
  EXPECT_TRUE(doc.ok()) << doc.error();
  return doc.ok() ? *doc : Json();
}

// Wraps the text as the "variables" member of a manifest, so a table row holds only that member's
// value. The text is pasted in unescaped and must be complete JSON by itself, such as [] or {"v":
// 1}.
Result<VariableDeclarations> declarations(std::string_view variables) {
  return check_variable_declarations(parse_json(std::string(R"({"variables": )") + std::string(variables) + "}"));
}

TEST(ConfigValues, ReadsTheFileAndWritesNumbersCanonically) {
  TempDir dir;
  // The number spellings differ on purpose: 5 stays "5", 5.0 keeps its fraction as "5.0", and 1e3
  // is a floating-point number, so it comes out as "1000.0". Two values that are numerically equal
  // can thus give different texts.
  std::string path = dir.write("c.json", R"({"profile": "prod", "values": {"b": 5, "a": 5.0, "c": 1e3, "d": true, "e": "x"}})");
  auto config = parse_config_values(path);
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->path, path);
  EXPECT_EQ(config->profile, "prod");
  EXPECT_EQ(config->values,
            (std::map<std::string, std::string>{{"a", "5.0"}, {"b", "5"}, {"c", "1000.0"}, {"d", "true"}, {"e", "x"}}));
}

TEST(ConfigValues, FileErrors) {
  struct Case {
    std::string_view text;
    std::string_view message;  // after "invalid configuration ({path}): "
  };
  // Rows with more than one fault show which is reported. With "extra" and "other" both unknown,
  // "extra" is named; with b null and c a list, the valid a is passed over and b is named.
  const Case cases[] = {
      {"{", "invalid JSON: "},
      {"5", "must be a JSON object"},
      {R"({"values": {}, "extra": 1, "other": 2})", "unknown key \"extra\""},
      {R"({"profile": 3})", "\"profile\" must be a text"},
      {R"({"values": []})", "\"values\" must be an object"},
      {R"({"values": {"a": "x", "b": null, "c": []}})", "value of b: use a text, a number or true/false"},
      {R"({"values": {"a": {}}})", "value of a: use a text, a number or true/false"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string path = dir.write("c.json", c.text);
    auto config = parse_config_values(path);
    ASSERT_FALSE(config.ok()) << c.text;
    // Only the start is compared, because the JSON parser's own detail follows "invalid JSON: ".
    EXPECT_TRUE(config.error().starts_with("invalid configuration (" + path + "): " + std::string(c.message)))
        << config.error();
  }
  // This path is never created. Absence has its own message and does not carry the "invalid
  // configuration" prefix of the table above.
  std::string missing = (dir.path() / "missing.json").string();
  EXPECT_EQ(parse_config_values(missing).error(), "configurazione assente (" + missing + ")");
  // A folder exists but cannot be read as a file, which must be told apart from a file that is
  // absent.
  std::filesystem::create_directory(dir.path() / "folder");
  EXPECT_TRUE(parse_config_values((dir.path() / "folder").string()).error().starts_with("configurazione illeggibile ("));
}

TEST(ConfigValues, LocatingTheFile) {
  TempDir dir;
  std::string path = dir.write("c.json", R"({"values": {}})");
  {
    // A value of blanks alone counts as no configuration: the load succeeds and holds no value,
    // instead of failing on a path made of spaces.
    test::ScopedEnv env("VELMORA_CONFIG", "  ");
    auto none = load_config_values(std::nullopt);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
  }
  // The blanks around the path must be trimmed, since the loaded path is compared with the bare
  // one.
  test::ScopedEnv env("VELMORA_CONFIG", " " + path + " ");
  auto from_env = load_config_values(std::nullopt);
  ASSERT_TRUE(from_env.ok()) << from_env.error();
  EXPECT_EQ((*from_env)->path, path);
  // The command-line path is used as written, untrimmed.
  auto untrimmed = load_config_values(" " + path);
  // VELMORA_CONFIG still names a readable file at this point, so the failure also proves that a
  // path given by the caller is not replaced by the environment when it cannot be found.
  ASSERT_FALSE(untrimmed.ok());
  EXPECT_EQ(untrimmed.error(), "configurazione assente ( " + path + ")");
}

TEST(VariableDeclarations, EachCheckInOrder) {
  struct Case {
    std::string_view variables;
    std::string_view message;
  };
  // A type that is not a text, such as 5, is reported like a missing one, as None, while an
  // unknown text is shown quoted and escaped. A default must be a text even for numbers: "1"
  // passes and 1 does not. In the last row the declaration is well formed and the default itself
  // fails the value check, which adds "(default value)" to the message. The lookahead row uses the
  // R"x( delimiter because its text contains )", which would end a plain raw literal early.
  const Case cases[] = {
      {"[]", "manifest.variables must be an object"},
      {R"({"v": 1})", "variable v: invalid declaration"},
      {R"({"v": {"type": "string", "default": "", "step": 1}})", "variable v: unknown constraint \"step\" (artifact for a newer runner)"},
      {R"({"v": {"type": "integer", "default": "1"}})", "variable v: unsupported type Some(\"integer\")"},
      {R"({"v": {"type": "a\"b\\c\n", "default": "1"}})", "variable v: unsupported type Some(\"a\\\"b\\\\c\\n\")"},
      {R"({"v": {"default": "1"}})", "variable v: unsupported type None"},
      {R"({"v": {"type": 5, "default": "1"}})", "variable v: unsupported type None"},
      {R"({"v": {"type": "string"}})", "variable v: default value (text) missing"},
      {R"({"v": {"type": "number", "default": 1}})", "variable v: default value (text) missing"},
      {R"({"v": {"type": "string", "default": "a", "allowed": ["a", 1]}})", "variable v: \"allowed\" must contain texts"},
      {R"({"v": {"type": "string", "default": "a", "allowed": "a"}})", "variable v: \"allowed\" must be a list"},
      {R"({"v": {"type": "number", "default": "1", "min": "0"}})", "variable v: \"min\" must be a number"},
      {R"({"v": {"type": "number", "default": "1", "max": true}})", "variable v: \"max\" must be a number"},
      {R"({"v": {"type": "string", "default": "1", "min": 0}})", "variable v: min/max apply only to the number type"},
      {R"({"v": {"type": "string", "default": "1", "pattern": 1}})", "variable v: \"pattern\" must be a text"},
      {R"({"v": {"type": "json", "default": "1", "pattern": "x"}})", "variable v: pattern applies only to the string type"},
      {R"x({"v": {"type": "string", "default": "1", "pattern": "(?=x)"}})x", "variable v: invalid pattern: "},
      {R"({"v": {"type": "number", "default": "abc"}})", "variable v: \"abc\" is not a number (default value)"},
  };
  for (const auto& c : cases) {
    auto result = declarations(c.variables);
    ASSERT_FALSE(result.ok()) << c.variables;
    EXPECT_TRUE(result.error().starts_with(c.message)) << c.variables << "\n" << result.error();
  }
  // A null manifest and a null "variables" both mean that nothing is declared. They give an empty
  // result, unlike the list in the first row above, which is an error.
  EXPECT_TRUE(check_variable_declarations(parse_json("null"))->empty());
  EXPECT_TRUE(check_variable_declarations(parse_json(R"({"variables": null})"))->empty());
}

TEST(VariableDeclarations, ValueChecksInOrder) {
  auto decls = declarations(R"({
      "n": {"type": "number", "default": "5", "min": 1, "max": 10},
      "low": {"type": "number", "default": "5", "min": 1},
      "big": {"type": "number", "default": "5", "max": 1e21},
      "frac": {"type": "number", "default": "0.5", "min": 0.5, "max": 0.5},
      "seven": {"type": "number", "default": "7", "allowed": ["7"]},
      "b": {"type": "boolean", "default": "false"},
      "j": {"type": "json", "default": "{}"},
      "s": {"type": "string", "default": "abc", "pattern": "[a-z]+"},
      "e": {"type": "string", "default": "x", "allowed": []}})");
  ASSERT_FALSE(decls.ok());  // "e" has an empty allowed list: its default is refused
  EXPECT_EQ(decls.error(), "variable e: \"x\" is not among the allowed values () (default value)");
  // The same set without "e" and "frac" is accepted and serves every row below. "seven" now allows
  // two texts, so that the message shows how the list is joined: (7, 8).
  decls = declarations(R"({
      "n": {"type": "number", "default": "5", "min": 1, "max": 10},
      "low": {"type": "number", "default": "5", "min": 1},
      "big": {"type": "number", "default": "5", "max": 1e21},
      "seven": {"type": "number", "default": "7", "allowed": ["7", "8"]},
      "b": {"type": "boolean", "default": "false"},
      "j": {"type": "json", "default": "{}"},
      "s": {"type": "string", "default": "abc", "pattern": "[a-z]+"}})");
  ASSERT_TRUE(decls.ok()) << decls.error();

  struct Case {
    std::string_view name;
    std::string_view value;
    // The rows use the empty text as a marker, so it cannot stand for a refusal with any message.
    std::string_view message;  // empty: accepted
  };
  // Several values break two rules, which fixes the order of the checks. "a\tb" is no number and
  // "${HOME}" does not match [a-z]+, yet the control character and the reference are reported.
  // Numbers tolerate blanks around them, so " 7 " passes for n, but an allowed list compares the
  // text as written and refuses " 7 " for seven. 1e400 overflows and is not finite, whereas 1e-400
  // is taken as a number and fails only the range from 1 to 10. "abc1" contains a match for the
  // pattern but is refused, so the whole value must match.
  const Case cases[] = {
      {"n", "5", ""},
      {"n", "5.0", ""},
      {"n", " 7 ", ""},
      {"n", "0", "variable n: 0 outside the allowed range [1, 10]"},
      {"low", "0", "variable low: 0 outside the allowed range [1, +∞]"},
      {"big", "2e21", "variable big: 2e21 outside the allowed range [-∞, 1000000000000000000000]"},
      {"n", "inf", "variable n: \"inf\" is not a finite number"},
      {"n", "NaN", "variable n: \"NaN\" is not a finite number"},
      {"n", "1e400", "variable n: \"1e400\" is not a finite number"},
      {"n", "1e-400", "variable n: 1e-400 outside the allowed range [1, 10]"},
      {"n", "five", "variable n: \"five\" is not a number"},
      {"n", "a\tb", "variable n: the value contains control characters"},
      {"s", "x\u0085", "variable s: the value contains control characters"},
      {"s", "${HOME}", "variable s: the value cannot contain ${…} references"},
      {"seven", " 7 ", "variable seven: \" 7 \" is not among the allowed values (7, 8)"},
      {"seven", "8", ""},
      {"b", "true", ""},
      {"b", "True", "variable b: \"True\" is not true/false"},
      {"j", "[1, {\"a\": 2}]", ""},
      {"j", "[1,", "variable j: invalid JSON: "},
      {"s", "abc", ""},
      {"s", "abc1", "variable s: \"abc1\" does not match the required format"},
  };
  for (const auto& c : cases) {
    auto checked = check_variable_value(c.name, decls->at(std::string(c.name)), c.value);
    // The two outcomes need separate branches: every text starts with the empty text, so a prefix
    // comparison alone would accept any error for a row that should pass.
    if (c.message.empty()) {
      EXPECT_TRUE(checked.ok()) << c.name << "=" << c.value << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked.ok()) << c.name << "=" << c.value;
      EXPECT_TRUE(checked.error().starts_with(c.message)) << checked.error();
    }
  }
}

TEST(ConfigValues, ApplyingTheValues) {
  auto decls = declarations(R"({"b": {"type": "number", "default": "1"}, "a": {"type": "string", "default": "x"}})");
  ASSERT_TRUE(decls.ok());

  // Without a configuration each variable takes its declared default, nothing is listed as
  // overridden and there is no path to report.
  auto defaults = apply_config_values(*decls, std::nullopt);
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->values, (std::map<std::string, std::string>{{"a", "x"}, {"b", "1"}}));
  EXPECT_TRUE(defaults->overridden.empty());
  EXPECT_FALSE(defaults->path.has_value());

  ConfigValues file{"/f.json", "prod", {{"b", "2"}}};
  // The file sets only b, so a keeps its default "x" and b goes from "1" to "2". Only names set by
  // the file appear in the overridden list.
  auto applied = apply_config_values(*decls, file);
  ASSERT_TRUE(applied.ok());
  EXPECT_EQ(applied->values, (std::map<std::string, std::string>{{"a", "x"}, {"b", "2"}}));
  EXPECT_EQ(applied->overridden, std::vector<std::string>{"b"});
  EXPECT_EQ(applied->path, "/f.json");
  EXPECT_EQ(applied->profile, "prod");

  // Undeclared names are reported before any value is tested.
  ConfigValues undeclared{"/f.json", std::nullopt, {{"z", "1"}, {"b", "bad"}, {"c", "1"}}};
  // The value "bad" for b would fail as a number, but the message is about c and z. Both
  // undeclared names are collected, in name order and not in the order written here.
  EXPECT_EQ(apply_config_values(*decls, undeclared).error(),
            "configuration: variables not configurable in this artifact: c, z");
  ConfigValues two_bad{"/f.json", std::nullopt, {{"b", "bad"}, {"a", "${x}"}}};
  // Both values are refused, and only the first in name order is reported: a comes before b
  // although b is written first.
  EXPECT_EQ(apply_config_values(*decls, two_bad).error(), "variable a: the value cannot contain ${…} references");

  // An artifact without variables accepts a configuration that sets none. Once the file sets one,
  // the message says that nothing is configurable instead of listing undeclared names.
  EXPECT_TRUE(apply_config_values({}, ConfigValues{"/f.json", std::nullopt, {}}).ok());
  EXPECT_EQ(apply_config_values({}, ConfigValues{"/f.json", std::nullopt, {{"a", "1"}}}).error(),
            "configuration: the artifact declares no configurable variables, values not allowed: a");
}

TEST(ConfigValues, ResolvingPlanReferences) {
  ConfigurationOutcome outcome;
  outcome.values = {{"HOST", "db.local"}, {"PORT", "5432"}};
  // One plan mixes what must change with what must stay. In the first lane PORT is overwritten,
  // "other" is kept and HOST is added. In the direct texts of "resource", ${ HOST } is replaced
  // despite its inner blanks, while the unclosed ${PORT and the unknown ${USER} remain. References
  // in "nested", in "props" or in a resource that is itself a text are left alone. The node 7, the
  // lane without "variables" and the lane that is a plain text must pass through unchanged.
  Json plan = parse_json(R"({"lanes": [
      {"variables": {"PORT": 1, "other": true}, "nodes": [
          {"spec": {"resource": {"url": "jdbc:${ HOST }:${PORT", "n": 5, "user": "${USER}",
                                 "nested": {"x": "${HOST}"}}, "props": {"p": "${HOST}"}}},
          {"spec": {"resource": "${HOST}"}}, 7]},
      {"nodes": []}, "lane"]})");
  resolve_plan_references(plan, outcome);
  // Comparing the compact text also fixes the order of the keys: the added HOST comes after the
  // existing "other", and no "variables" object appears in the second lane.
  EXPECT_EQ(json::to_compact(plan),
            R"({"lanes":[{"variables":{"PORT":"5432","other":true,"HOST":"db.local"},"nodes":[)"
            R"({"spec":{"resource":{"url":"jdbc:db.local:${PORT","n":5,"user":"${USER}","nested":{"x":"${HOST}"}},)"
            R"("props":{"p":"${HOST}"}}},{"spec":{"resource":"${HOST}"}},7]},{"nodes":[]},"lane"]})");
}

}  // namespace
}  // namespace velmora::admission
