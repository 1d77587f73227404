/*
 * Pins how ${name} references in a path are replaced by variable values, which names are left as
 * written, and which values are refused. The local helper folds success and failure into one
 * string, with failures prefixed by "ERROR ", so a table row can state either outcome. Expansion
 * is all or nothing: one bad reference turns the whole path into an error.
 */
#include "plan/path_template.h"

#include <gtest/gtest.h>

namespace velmora::plan {
namespace {

constexpr std::string_view kSinkReserved[] = {"date", "datetime", "uuid", "partition", "seq"};

// Without a reserved list, names such as date and uuid are ordinary variables and must be set.
std::string expand(std::string_view path, const NameMap<Value>& vars, std::span<const std::string_view> reserved = {}) {
  auto r = expand_path_variables(path, vars, reserved);
  return r ? *r : "ERROR " + r.error();
}

TEST(PathTemplate, ExpandsReferences) {
  // "nested" and "dollar" hold text that looks like part of a reference, to show that inserted
  // values are not scanned again. "padded" and "nbsp" show that values go in untrimmed.
  NameMap<Value> vars{
      {"dir", Value::string("/data/in")},
      {"n", Value::integer(42)},
      {"padded", Value::string(" a b ")},
      {"nested", Value::string("${dir}")},
      {"nbsp", Value::string("a\u00a0b")},
      {"d", Value::decimal(*Decimal::parse("1.50"))},
      {"date", Value::string("2024-01-31")},
      {"dollar", Value::string("$")},
  };
  struct Case {
    const char* path;
    bool sink;
    const char* out;
  };
  // Only "${" opens a reference, and one without a closing brace is copied as it stands, even if
  // its name is set. The name ends at the first "}" and is trimmed. A reserved name wins over a
  // variable: ${date} stays in the sink case although date is set, and ${ seq } keeps its inner
  // spaces.
  const Case cases[] = {
      {"/plain/$x/{y}/$ {z}", false, "/plain/$x/{y}/$ {z}"},
      {"${dir}/f_${n}.csv", false, "/data/in/f_42.csv"},
      {"${ dir\t}/x", false, "/data/in/x"},
      {"[${padded}]", false, "[ a b ]"},
      {"${nested}/x", false, "${dir}/x"},
      {"${nbsp}", false, "a\u00a0b"},
      {"v${d}", false, "v1.50"},
      {"${dollar}{dir}", false, "${dir}"},
      {"${dir}/tail${", false, "/data/in/tail${"},
      {"${dir}/${n", false, "/data/in/${n"},
      {"${dir}/${x}}", true, "ERROR the path '${dir}/${x}}' uses ${x}, but no variable with that name is set (lane "
                             "variables, shared variables of the project, or the active profile)"},
      {"${dir}/${date}_${ seq }.csv", true, "/data/in/${date}_${ seq }.csv"},
      {"${dir}/${date}.csv", false, "/data/in/2024-01-31.csv"},
      {"${dir}/${uuid}.csv", false, "ERROR the path '${dir}/${uuid}.csv' uses ${uuid}, but no variable with that name "
                                    "is set (lane variables, shared variables of the project, or the active profile)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(expand(c.path, vars, c.sink ? std::span<const std::string_view>(kSinkReserved) : std::span<const std::string_view>()), c.out)
        << c.path;
}

TEST(PathTemplate, RefusesMissingEmptyAndControlValues) {
  // A value of nothing but whitespace, U+3000 included, counts as empty. Control characters
  // include DEL (0x7f) and the C1 range, here U+0085.
  NameMap<Value> vars{
      {"null", Value::null()},     {"blank", Value::string(" \u3000")}, {"empty", Value::string("")},
      {"tab", Value::string("a\tb")}, {"lf", Value::string("a\n")},     {"del", Value::string("a\x7f")},
      {"c1", Value::string("a\u0085")}, {"ok", Value::string("x")},
  };
  const std::string not_set =
      "but no variable with that name is set (lane variables, shared variables of the project, or the active profile)";
  struct Case {
    const char* path;
    std::string error;
  };
  // A null variable is reported as not set, not as empty. The message quotes the path untouched
  // but the name trimmed, so "${  }" is reported as ${}.
  const Case cases[] = {
      {"/${ok}/${missing}", "the path '/${ok}/${missing}' uses ${missing}, " + not_set},
      {"/${null}", "the path '/${null}' uses ${null}, " + not_set},
      {"/${}", "the path '/${}' uses ${}, " + not_set},
      {"/${  }", "the path '/${  }' uses ${}, " + not_set},
      {"/${blank}", "the path '/${blank}' uses ${blank}, but the variable is empty"},
      {"/${empty}", "the path '/${empty}' uses ${empty}, but the variable is empty"},
      {"/${tab}", "the variable tab contains control characters: not allowed in a path"},
      {"/${lf}", "the variable lf contains control characters: not allowed in a path"},
      {"/${del}", "the variable del contains control characters: not allowed in a path"},
      {"/${c1}", "the variable c1 contains control characters: not allowed in a path"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand(c.path, vars), "ERROR " + c.error) << c.path;
}

}  // namespace
}  // namespace velmora::plan
