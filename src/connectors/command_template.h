#pragma once
// Command texts with placeholders filled from the current row and the lane variables, and the
// cutting of a command's output into lines and rows, shared by the local and the SSH command
// nodes.
//
// Placeholders: ${name} (the name runs to the next "}") and $name (a letter or "_", then
// letters, digits and "_"). The row's field of that name wins when it is present and not
// Null, else the lane variable; one that resolves to neither stays as written; a "$" that
// starts neither form is literal; inserted values are never scanned again.
//
// For a command line the inserted values are quoted for a POSIX shell according to where the
// placeholder stands in the template: outside quotes the value becomes one single-quoted
// word; inside "..." the characters the shell still interprets there (\ " $ `) get a
// backslash; inside '...' each "'" becomes '\''. So outside data can never add a command,
// a substitution or a redirection, and a template that already quotes ("${file}") keeps
// working. Plain expansion (no quoting) serves texts no shell reads, such as a working
// directory.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "plan/name_map.h"
#include "plan/row.h"

namespace velmora::connectors {

using TemplateVariables = plan::NameMap<std::string>;

enum class TemplateQuoting { none, posix_shell };

std::string expand_command_template(std::string_view text, const plan::Row& row, const TemplateVariables& variables,
                                    TemplateQuoting quoting = TemplateQuoting::posix_shell);

// The row's field (present, not Null) as text, else the lane variable, else none.
std::optional<std::string> lookup_template_value(const plan::Row& row, const TemplateVariables& variables,
                                                 std::string_view name);

// The lane variables as texts (value_to_text).
TemplateVariables template_variables(const plan::NameMap<plan::Value>& variables);

// Cut at every LF; a CR before it stays with its line; a text ending in LF gives a final
// empty piece; an empty text gives one empty piece.
std::vector<std::string_view> split_output_lines(std::string_view text);

// Members of a JSON object set on the row in member order (replacing a field of the same
// name in place), converted by value_from_json; a value that is not an object sets nothing.
void add_json_object_fields(plan::Row& row, const json::Json& value);
plan::Row row_from_json_object(const plan::Row& row, const json::Json& value);

}  // namespace velmora::connectors
