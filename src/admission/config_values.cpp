/*
 * Reads the values file, checks the variables a manifest declares, and lays the file's values over
 * the declared defaults. Values travel as text throughout: the file's numbers and booleans are
 * turned into text on reading, and check_variable_value judges that text by the declared type. The
 * same check serves defaults and supplied values, so neither can break a constraint the other must
 * keep. The merged outcome is finally written into the plan, both as lane variables and in place
 * of ${…} references in node resources.
 */
#include "admission/config_values.h"

#include <cmath>

#include <re2/re2.h>

#include "base/environment.h"
#include "base/references.h"
#include "base/text_file.h"
#include "base/numbers.h"
#include "base/regex.h"
#include "base/text.h"

namespace velmora::admission {
using json::Json;

namespace {

// An explicit null counts as absent, so optional settings may be written as null.
bool is_present(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && !it->is_null();
}

// A value from the file as text: numbers in the canonical number form (5, 5.0, 1000.0).
std::string value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  return json::to_canonical(value);
}

// Unknown keys are refused, so a misspelt "values" gives an error and does not silently leave the
// defaults in force. The messages carry no path; parse_config_values adds it.
Result<ConfigValues> read_config(const Json& doc, const std::string& path) {
  if (!doc.is_object()) return make_error("must be a JSON object");
  for (const auto& [key, value] : doc.items())
    if (key != "profile" && key != "values") return make_error(fmt::format("unknown key \"{}\"", key));
  ConfigValues config;
  config.path = path;
  if (is_present(doc, "profile")) {
    if (!doc["profile"].is_string()) return make_error("\"profile\" must be a text");
    config.profile = doc["profile"].get<std::string>();
  }
  // Unlike "profile", a null "values" is not taken as absent: it gets this far and is refused as
  // not being an object.
  if (doc.contains("values")) {
    const Json& values = doc["values"];
    if (!values.is_object()) return make_error("\"values\" must be an object");
    for (const auto& [name, value] : values.items()) {
      // Lists and objects are refused even for a variable of the json type, whose value has to be
      // written as a text, for example "[1,2]".
      if (value.is_null() || value.is_array() || value.is_object())
        return make_error(fmt::format("value of {}: use a text, a number or true/false", name));
      config.values[name] = value_text(value);
    }
  }
  return config;
}

// How a debugging print shows an optional text: None, or Some("…") with backslash escapes.
std::string debug_optional_text(const Json* value) {
  // A type that is missing and one that is not a text both show as None, while the text date shows
  // as Some("date").
  if (value == nullptr || !value->is_string()) return "None";
  const std::string& s = value->get_ref<const std::string&>();
  std::string out = "Some(\"";
  std::size_t pos = 0;
  while (pos < s.size()) {
    // next_scalar moves pos past the character it returns, which is what ends the loop.
    char32_t cp = text::next_scalar(s, pos);
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        else
          text::append_utf8(out, cp);
    }
  }
  return out + "\")";
}

std::string bound_text(const std::optional<double>& bound, std::string_view missing) {
  return bound ? numbers::float_to_plain_text(*bound) : std::string(missing);
}

// Works on decoded characters because 0x80 to 0x9F also occur as ordinary UTF-8 bytes: É is C3 89,
// and a scan by bytes would reject it. Tabs and line breaks count as control characters.
bool has_control_characters(std::string_view value) {
  std::size_t pos = 0;
  while (pos < value.size()) {
    char32_t cp = text::next_scalar(value, pos);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  }
  return false;
}

// Builds one declaration and refuses anything it does not fully understand. Type comes first,
// since the rules for min, max and pattern depend on it, and the default is judged last, when
// every constraint is in place.
Result<VariableDeclaration> read_declaration(const std::string& name, const Json& decl) {
  if (!decl.is_object()) return make_error(fmt::format("variable {}: invalid declaration", name));
  // Ignoring an unknown constraint would let values through that the artifact meant to forbid.
  for (const auto& [key, value] : decl.items()) {
    if (key != "type" && key != "default" && key != "allowed" && key != "min" && key != "max" && key != "pattern")
      return make_error(fmt::format("variable {}: unknown constraint \"{}\" (artifact for a newer runner)", name, key));
  }
  VariableDeclaration d;
  auto type_it = decl.find("type");
  // Null stands for a missing type, which the refusal text below prints as None.
  const Json* type = type_it == decl.end() ? nullptr : &*type_it;
  std::string type_name = type && type->is_string() ? type->get<std::string>() : "";
  if (type_name == "string")
    d.type = VariableType::String;
  else if (type_name == "number")
    d.type = VariableType::Number;
  else if (type_name == "boolean")
    d.type = VariableType::Boolean;
  else if (type_name == "json")
    d.type = VariableType::Json;
  else
    return make_error(fmt::format("variable {}: unsupported type {}", name, debug_optional_text(type)));

  // The default is a text for every type, so a number is declared as "5" and not as 5.
  if (!decl.contains("default") || !decl["default"].is_string())
    return make_error(fmt::format("variable {}: default value (text) missing", name));
  d.default_value = decl["default"].get<std::string>();

  if (is_present(decl, "allowed")) {
    const Json& allowed = decl["allowed"];
    if (!allowed.is_array()) return make_error(fmt::format("variable {}: \"allowed\" must be a list", name));
    std::vector<std::string> list;
    for (const Json& entry : allowed) {
      if (!entry.is_string()) return make_error(fmt::format("variable {}: \"allowed\" must contain texts", name));
      list.push_back(entry.get<std::string>());
    }
    d.allowed = std::move(list);
  }
  // One pass serves both bounds; the conditional at its end picks the field of d that is assigned
  // to.
  for (const char* bound : {"min", "max"}) {
    if (!is_present(decl, bound)) continue;
    if (!decl[bound].is_number()) return make_error(fmt::format("variable {}: \"{}\" must be a number", name, bound));
    (std::string_view(bound) == "min" ? d.min : d.max) = decl[bound].get<double>();
  }
  if ((d.min || d.max) && d.type != VariableType::Number)
    return make_error(fmt::format("variable {}: min/max apply only to the number type", name));
  if (is_present(decl, "pattern")) {
    if (!decl["pattern"].is_string()) return make_error(fmt::format("variable {}: \"pattern\" must be a text", name));
    if (d.type != VariableType::String)
      return make_error(fmt::format("variable {}: pattern applies only to the string type", name));
    d.pattern = decl["pattern"].get<std::string>();
    // The group keeps the anchors around the whole pattern: a|b becomes ^(?:a|b)$, whereas ^a|b$
    // would tie each anchor to one alternative only.
    std::string anchored = regex::translate_pattern("^(?:" + *d.pattern + ")$");
    d.pattern_regex = regex::compile(anchored);
    if (!d.pattern_regex) {
      // Compiled again only to obtain the engine's own explanation.
      RE2::Options options;
      // RE2 would otherwise log the error itself, besides returning it in the message.
      options.set_log_errors(false);
      RE2 failed(anchored, options);
      return make_error(fmt::format("variable {}: invalid pattern: {}", name, failed.error()));
    }
  }
  // This also catches constraints that exclude each other: with min 10 and max 5 no number passes,
  // so the declaration is refused whatever its default.
  auto checked = check_variable_value(name, d, d.default_value);
  if (!checked) return make_error(checked.error() + " (default value)");
  return d;
}

}  // namespace

// An explicit path wins over VELMORA_CONFIG. Having neither is a success with an empty result,
// which is different from a file that was named but cannot be read.
Result<std::optional<ConfigValues>> load_config_values(const std::optional<std::string>& path) {
  std::optional<std::string> chosen = path ? path : env::env_trimmed_non_blank("VELMORA_CONFIG");
  if (!chosen) return std::optional<ConfigValues>{};
  auto config = parse_config_values(*chosen);
  if (!config) return std::move(config).take_error();
  return std::optional<ConfigValues>(std::move(*config));
}

// An absent file, an unreadable one and one with invalid content are told apart in the message,
// and each message names the path.
Result<ConfigValues> parse_config_values(const std::string& path) {
  files::TextFile file = files::read_text_file(path);
  if (file.status == files::TextFile::Status::Absent) return make_error(fmt::format("configurazione assente ({})", path));
  if (file.status == files::TextFile::Status::Failed)
    return make_error(fmt::format("configurazione illeggibile ({}): {}", path, file.error));
  auto doc = json::parse(file.text);
  Result<ConfigValues> config =
      doc ? read_config(*doc, path) : Result<ConfigValues>(make_error("invalid JSON: " + doc.error()));
  if (!config) return make_error(fmt::format("invalid configuration ({}): {}", path, config.error()));
  return config;
}

// A manifest without variables, or with null there, gives an empty set. The first faulty
// declaration refuses them all.
Result<VariableDeclarations> check_variable_declarations(const Json& manifest) {
  VariableDeclarations declarations;
  if (!manifest.is_object() || !is_present(manifest, "variables")) return declarations;
  const Json& variables = manifest["variables"];
  if (!variables.is_object()) return make_error("manifest.variables must be an object");
  for (const auto& [name, decl] : variables.items()) {
    auto d = read_declaration(name, decl);
    if (!d) return std::move(d).take_error();
    declarations[name] = std::move(*d);
  }
  return declarations;
}

// Runs the checks common to all types first, then those of the declared type, then the allowed
// list and the pattern. The value is only judged, never changed, so the caller stores it exactly
// as written.
Result<void> check_variable_value(std::string_view name, const VariableDeclaration& d, std::string_view value) {
  if (has_control_characters(value))
    return make_error(fmt::format("variable {}: the value contains control characters", name));
  // This holds for every type, so even a valid JSON text is refused if "${" occurs anywhere in it.
  if (value.find("${") != std::string_view::npos)
    return make_error(fmt::format("variable {}: the value cannot contain ${{…}} references", name));
  switch (d.type) {
    case VariableType::String:
      break;
    case VariableType::Boolean:
      if (value != "true" && value != "false")
        return make_error(fmt::format("variable {}: \"{}\" is not true/false", name, value));
      break;
    case VariableType::Json: {
      auto parsed = json::parse(value);
      if (!parsed) return make_error(fmt::format("variable {}: invalid JSON: {}", name, parsed.error()));
      break;
    }
    case VariableType::Number: {
      // Blanks around the number are ignored for parsing only; the stored text keeps them.
      auto number = numbers::parse_float(text::trim(value));
      if (!number) return make_error(fmt::format("variable {}: \"{}\" is not a number", name, value));
      // A number too large for a double, such as 1e999, is refused here before it can meet the
      // bounds.
      if (number->overflowed || !std::isfinite(number->value))
        return make_error(fmt::format("variable {}: \"{}\" is not a finite number", name, value));
      // Both bounds are inclusive: with max 10 the value 10 passes and 10.5 does not.
      if ((d.min && number->value < *d.min) || (d.max && number->value > *d.max))
        return make_error(fmt::format("variable {}: {} outside the allowed range [{}, {}]", name, value,
                                      bound_text(d.min, "-∞"), bound_text(d.max, "+∞")));
      break;
    }
  }
  // Compares texts, not numbers, so "5.0" does not match an allowed "5".
  if (d.allowed && std::find(d.allowed->begin(), d.allowed->end(), value) == d.allowed->end())
    return make_error(
        fmt::format("variable {}: \"{}\" is not among the allowed values ({})", name, value, fmt::join(*d.allowed, ", ")));
  if (d.pattern_regex && !RE2::FullMatch(re2::StringPiece(value.data(), value.size()), *d.pattern_regex))
    return make_error(fmt::format("variable {}: \"{}\" does not match the required format", name, value));
  return {};
}

// Starts from the defaults of all declared variables and replaces those the file supplies. Without
// a file the defaults are the whole result, with nothing overridden and no path or profile copied.
Result<ConfigurationOutcome> apply_config_values(const VariableDeclarations& declarations,
                                                 const std::optional<ConfigValues>& values) {
  ConfigurationOutcome outcome;
  for (const auto& [name, d] : declarations) outcome.values[name] = d.default_value;
  if (!values) return outcome;
  // All undeclared names are gathered first, so one message lists them together. Passing this step
  // also guarantees that the at() lookup below finds its declaration.
  std::vector<std::string> undeclared;
  for (const auto& [name, value] : values->values)
    if (declarations.count(name) == 0) undeclared.push_back(name);
  if (!undeclared.empty()) {
    if (declarations.empty())
      return make_error("configuration: the artifact declares no configurable variables, values not allowed: " +
                        fmt::to_string(fmt::join(undeclared, ", ")));
    return make_error("configuration: variables not configurable in this artifact: " + fmt::to_string(fmt::join(undeclared, ", ")));
  }
  for (const auto& [name, value] : values->values) {
    auto checked = check_variable_value(name, declarations.at(name), value);
    if (!checked) return std::move(checked).take_error();
    outcome.values[name] = value;
    // Records that the file supplied the value, even if it equals the default.
    outcome.overridden.push_back(name);
  }
  outcome.profile = values->profile;
  outcome.path = values->path;
  return outcome;
}

// Changes the plan in place, and with it the text that compute_plan_hash covers, so the hash has
// to be compared before this runs. Parts with an unexpected shape are skipped without an error,
// and a configuration without values leaves the plan untouched.
void resolve_plan_references(Json& plan, const ConfigurationOutcome& configuration) {
  if (configuration.values.empty() || !plan.is_object()) return;
  auto lanes = plan.find("lanes");
  if (lanes == plan.end() || !lanes->is_array()) return;
  auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = configuration.values.find(std::string(name));
    if (it == configuration.values.end()) return std::nullopt;
    return it->second;
  };
  for (Json& lane : *lanes) {
    if (!lane.is_object()) continue;
    // Values replace or extend an existing variables object; a lane without one does not receive
    // it, though its nodes are still processed.
    if (auto variables = lane.find("variables"); variables != lane.end() && variables->is_object()) {
      for (const auto& [name, value] : configuration.values) (*variables)[name] = value;
    }
    auto nodes = lane.find("nodes");
    if (nodes == lane.end() || !nodes->is_array()) continue;
    for (Json& node : *nodes) {
      if (!node.is_object()) continue;
      auto spec = node.find("spec");
      if (spec == node.end() || !spec->is_object()) continue;
      auto resource = spec->find("resource");
      if (resource == spec->end() || !resource->is_object()) continue;
      // Only texts directly under spec.resource are resolved; those nested deeper in it stay as
      // they are.
      for (auto& [key, value] : resource->items()) {
        if (!value.is_string()) continue;
        // text refers to the string inside value, so it must not be used once value has been
        // assigned.
        const std::string& text = value.get_ref<const std::string&>();
        if (text.find("${") == std::string::npos) continue;
        value = text::replace_references(text, lookup);
      }
    }
  }
}

}  // namespace velmora::admission
