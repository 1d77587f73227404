#pragma once
// Configurable variables declared by an artifact, the operator's values file that overrides
// their defaults, and the effective configuration written into the plan.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/json.h"

namespace re2 {
class RE2;
}

namespace velmora::admission {

struct ConfigValues {
  std::string path;
  std::optional<std::string> profile;
  std::map<std::string, std::string> values;  // by name, byte order
};

enum class VariableType { String, Number, Boolean, Json };

struct VariableDeclaration {
  VariableType type = VariableType::String;
  std::string default_value;
  std::optional<std::vector<std::string>> allowed;
  std::optional<double> min;
  std::optional<double> max;
  std::optional<std::string> pattern;             // as declared
  std::shared_ptr<const re2::RE2> pattern_regex;  // compiled as ^(?:pattern)$
};

using VariableDeclarations = std::map<std::string, VariableDeclaration>;

struct ConfigurationOutcome {
  std::map<std::string, std::string> values;  // one per declared variable, by name
  std::vector<std::string> overridden;        // names whose value came from the file, by name
  std::optional<std::string> profile;
  std::optional<std::string> path;
};

// --config (untrimmed), else VELMORA_CONFIG (trimmed, not blank), else no values file.
Result<std::optional<ConfigValues>> load_config_values(const std::optional<std::string>& path);
Result<ConfigValues> parse_config_values(const std::string& path);

Result<VariableDeclarations> check_variable_declarations(const json::Json& manifest);
Result<void> check_variable_value(std::string_view name, const VariableDeclaration& declaration,
                                  std::string_view value);
Result<ConfigurationOutcome> apply_config_values(const VariableDeclarations& declarations,
                                                 const std::optional<ConfigValues>& values);

// Writes the effective values into every lane's variables and into the ${name}
// references of the text members of each node's spec.resource.
void resolve_plan_references(json::Json& plan, const ConfigurationOutcome& configuration);

}  // namespace velmora::admission
