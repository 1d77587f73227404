// Command templates: placeholder scanning, the shell quoting of inserted values (checked by a
// real /bin/sh receiving each value as one argument), output lines and JSON fields.
#include "connectors/command_template.h"

#include <gtest/gtest.h>

#include "connectors/shell_command.h"
#include "plan/value.h"

namespace velmora::connectors {
namespace {

// Takes the fields by value so that each one can be moved into the row, in the order listed.
plan::Row row_of(std::vector<std::pair<std::string, plan::Value>> fields) {
  plan::Row row = plan::new_empty_row();
  for (auto& [name, value] : fields) plan::put_row_field(row, name, std::move(value));
  return row;
}

TEST(CommandTemplate, ScansPlaceholdersAsWritten) {
  const plan::Row row = row_of({{"file", plan::Value::string("a b.txt")},
                                {"name", plan::Value::string("n")},
                                {"id", plan::Value::integer(7)},
                                {"a b", plan::Value::string("spaced")},
                                {"nulled", plan::Value::null()},
                                {"doc", plan::Value::json(json::Json{{"k", 1}})},
                                {"x", plan::Value::string("X")},
                                {"loop", plan::Value::string("${file}")},
                                {"u", plan::Value::string("é€")}});
  // The name nulled is in both places: a null field of the row gives way to the lane variable, so
  // ${nulled} becomes "from-var".
  const TemplateVariables vars{{"nulled", "from-var"}, {"v", "lane"}};
  // A dollar sign without a valid name after it stays as text, so in "$$x" the first one is kept
  // and $x becomes X, giving "$X". Inserted text is not scanned again: ${loop} yields the literal
  // "${file}". Names that resolve nowhere stay as written.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"cat ${file}", "cat a b.txt"},
      {"echo $name-$id", "echo n-7"},
      {"echo ${missing} $missing", "echo ${missing} $missing"},
      {"price: 5$", "price: 5$"},
      {"a $1 b", "a $1 b"},
      {"$$x", "$X"},
      {"${a b}", "spaced"},
      {"echo ${unterminated", "echo ${unterminated"},
      {"${nulled}", "from-var"},
      {"$v/${doc}", "lane/{\"k\":1}"},
      {"${loop}", "${file}"},
      {"ü$u ü", "üé€ ü"},
      {"$", "$"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(expand_command_template(c.in, row, vars, TemplateQuoting::none), c.out) << c.in;
}

// Lets /bin/sh parse the command and returns the arguments it ends up with. The word before the
// first space is dropped and the rest handed to set --, so nothing named in the template is run.
std::vector<std::string> shell_arguments(const std::string& command) {
  ShellProcessRequest request;
  // Each argument the shell ends up with, framed so that newlines inside stay visible.
  request.command = "set -- " + command.substr(command.find(' ') + 1) + "; for a in \"$@\"; do printf '%s\\0' \"$a\"; done";
  request.inherit_stdin = false;
  ShellProcessOutcome out = run_shell_process(request, nullptr);
  EXPECT_TRUE(out.started);
  EXPECT_EQ(out.exit_code, 0) << out.stderr_bytes;
  std::vector<std::string> args;
  std::string_view text = out.stdout_bytes;
  // Each argument ends in a NUL, which the loop relies on to advance. An empty argument is a lone
  // NUL and gives "", whereas no arguments give no output and an empty list.
  while (!text.empty()) {
    const std::size_t end = text.find('\0');
    args.emplace_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return args;
}

// Outside data stays one argument of the command wherever the template puts it: bare, in
// double quotes, in single quotes, or right after a backslash.
TEST(CommandTemplate, InsertedValuesNeverBecomeShellSyntax) {
  // Mixes both quote characters, separators, command substitution, a variable, a backslash, a line
  // feed, redirection and a glob, so a gap in any one kind of quoting changes the arguments.
  const std::string hostile = "a'b\"c; rm -rf ~ $(touch /tmp/pwned) `id` $HOME \\ |x\n> y & *";
  const plan::Row row = row_of({{"v", plan::Value::string(hostile)}, {"empty", plan::Value::string("")}});
  const TemplateVariables vars{{"lv", "-v -x; echo"}};
  struct Case {
    std::string tmpl;
    std::vector<std::string> args;
  } cases[] = {
      {"run ${v}", {hostile}},
      {"run \"${v}\"", {hostile}},
      {"run 'pre ${v} post'", {"pre " + hostile + " post"}},
      {"run \"[$v]\" x${v}y", {"[" + hostile + "]", "x" + hostile + "y"}},
      {"run \\$v", {hostile}},
      {"run ${empty} $lv", {"", "-v -x; echo"}},
      {"run ${missing}", {"${missing}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpl);
    // Leaves out the quoting argument, so the default applies, which must quote for the shell,
    // unlike the none used above.
    const std::string command = expand_command_template(c.tmpl, row, vars);
    if (c.tmpl == "run ${missing}") {
      // An unresolved placeholder is the template's own text, which the shell expands (empty).
      EXPECT_EQ(shell_arguments(command), std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(shell_arguments(command), c.args);
  }
}

// Every line feed ends a piece, so three of them give four pieces, the last one empty, and empty
// input still gives one. Carriage returns stay in the text.
TEST(CommandTemplate, SplitsOutputAtLineFeedsOnly) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_output_lines("a\nb\n"), (V{"a", "b", ""}));
  EXPECT_EQ(split_output_lines("a\r\n\r\nb\r\n"), (V{"a\r", "\r", "b\r", ""}));
  EXPECT_EQ(split_output_lines(""), (V{""}));
  EXPECT_EQ(split_output_lines("one"), (V{"one"}));
}

// The field line keeps its second place and takes the new value, while the other members follow in
// document order. The number n is 2^64 - 1, too large for a signed 64-bit integer, so it becomes a
// Float.
TEST(CommandTemplate, JsonMembersReplaceFieldsInPlaceAndAppendTheRest) {
  plan::Row row = row_of({{"a", plan::Value::integer(1)}, {"line", plan::Value::string("old")}});
  auto doc = json::parse(R"({"line":"new","n":18446744073709551615,"f":1.5,"o":{"x":[1]},"z":null})");
  ASSERT_TRUE(doc);
  plan::Row out = row_from_json_object(row, *doc);
  EXPECT_EQ(out.names(), (std::vector<std::string>{"a", "line", "n", "f", "o", "z"}));
  EXPECT_EQ(plan::value_to_text(out.values[1]), "new");
  EXPECT_EQ(out.values[2].kind(), plan::ValueKind::Float);
  EXPECT_EQ(out.values[4].kind(), plan::ValueKind::Json);
  EXPECT_TRUE(out.values[5].is_null());
  EXPECT_EQ(row.names().size(), 2u);  // the given row is left alone
  plan::Row same = row;
  // Only an object has members to add; an array or a bare number leaves the row as it was.
  add_json_object_fields(same, json::Json::array({1, 2}));
  add_json_object_fields(same, json::Json(7));
  EXPECT_EQ(same.names().size(), 2u);
}

}  // namespace
}  // namespace velmora::connectors
