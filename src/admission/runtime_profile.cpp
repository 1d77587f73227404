/*
 * Reads a machine's runtime profile from JSON into node-type and secret rules, and answers whether
 * a node kind is refused. load_runtime_profile picks one source, parse_runtime_profile reads the
 * file and adds its path to errors, and read_profile validates the document section by section,
 * stopping at the first problem. Both kind lists are checked against the same fixed table of known
 * kinds, so a misspelt entry is an error and not a rule that matches nothing.
 */
#include "admission/runtime_profile.h"

#include <array>

#include "base/environment.h"
#include "base/text_file.h"
#include "base/text.h"
#include "base/json.h"

namespace velmora::admission {
using json::Json;

namespace {

// Keep the size equal to the number of names: a larger size would leave empty entries at the end,
// and is_known_node_kind would then accept an empty kind.
constexpr std::array<std::string_view, 48> kKnownNodeKinds = {
    "source_file",     "source_db",      "source_ftp",       "dir_watcher",      "source_mqtt",
    "webhook_receiver", "watchdog",      "webhook_responder", "source_activemq", "sink_activemq",
    "source_kafka",    "sink_kafka",     "mail_sink",        "shell_exec",       "ssh_exec",
    "ldap_source",     "github_source",  "ldap_auth",        "source_http",      "http_request",
    "sink_file",       "sink_ftp",       "sink_mqtt",        "sink_http",        "sink_db",
    "bridge_out",      "bridge_in",      "tmap",             "log",              "join",
    "transform",       "transform_fields", "aggregate",      "report_generator", "explode",
    "materialize",     "json_serializer", "json_parser",     "filter",           "xml_serializer",
    "xml_parser",      "pivot",          "data_quality",     "window",           "union",
    "script",          "error_handler",  "stop"};

// A null member counts as absent, so "policy": null means the same as no policy. Callers also rely
// on this test before indexing, because operator[] on a const JSON object requires the key to
// exist.
bool is_present(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  return it != object.end() && !it->is_null();
}

// Rows 9 to 11 of the checks for one list: the list, then each entry in order.
Result<std::set<std::string>> read_kind_list(const Json& list, std::string_view key) {
  if (!list.is_array()) return make_error(fmt::format("\"policy.{}\" must be a list", key));
  std::set<std::string> kinds;
  for (const Json& entry : list) {
    std::string_view trimmed;
    if (entry.is_string()) trimmed = text::trim(entry.get_ref<const std::string&>());
    if (!entry.is_string() || trimmed.empty())
      return make_error(fmt::format("\"policy.{}\": each entry must be a node type", key));
    if (!is_known_node_kind(trimmed))
      return make_error(fmt::format("\"policy.{}\": unknown node type \"{}\"", key, trimmed));
    kinds.emplace(trimmed);
  }
  return kinds;
}

Result<RuntimeProfile> read_profile(const Json& doc) {
  if (!doc.is_object()) return make_error("must be a JSON object");
  // Runs before the version check, so a profile with both a new key and a higher formatVersion is
  // reported for the key.
  for (const auto& [key, value] : doc.items()) {
    if (key != "formatVersion" && key != "description" && key != "policy" && key != "secrets")
      return make_error(
          fmt::format("unknown key \"{}\": the profile is for a newer runner or contains a typo", key));
  }
  // Only a non-negative JSON integer passes: 1.0, -1 and "1" all get the "missing" message.
  if (!is_present(doc, "formatVersion") || !doc["formatVersion"].is_number_unsigned())
    return make_error("\"formatVersion\": 1 is missing");
  if (auto version = doc["formatVersion"].get<std::uint64_t>(); version != 1)
    return make_error(fmt::format("formatVersion {} not supported (this runner reads {}): update the runner", version, 1));

  RuntimeProfile profile;
  if (is_present(doc, "description")) {
    if (!doc["description"].is_string()) return make_error("\"description\" must be a text");
    profile.description = doc["description"].get<std::string>();
  }
  if (is_present(doc, "policy")) {
    const Json& policy = doc["policy"];
    if (!policy.is_object()) return make_error("\"policy\" must be an object");
    for (const auto& [key, value] : policy.items()) {
      if (key != "allowedNodeTypes" && key != "deniedNodeTypes")
        return make_error(fmt::format("unknown key \"policy.{}\"", key));
    }
    if (is_present(policy, "deniedNodeTypes")) {
      auto denied = read_kind_list(policy["deniedNodeTypes"], "deniedNodeTypes");
      if (!denied) return std::move(denied).take_error();
      profile.policy.denied = std::move(*denied);
    }
    if (is_present(policy, "allowedNodeTypes")) {
      auto allowed = read_kind_list(policy["allowedNodeTypes"], "allowedNodeTypes");
      if (!allowed) return std::move(allowed).take_error();
      // An empty list still engages the optional, which makes refuses turn down every kind; a null
      // or absent list leaves it unset and admits whatever is not denied.
      profile.policy.allowed = std::move(*allowed);
    }
  }
  if (is_present(doc, "secrets")) {
    const Json& secrets = doc["secrets"];
    if (!secrets.is_object()) return make_error("\"secrets\" must be an object");
    for (const auto& [key, value] : secrets.items()) {
      if (key != "onlyDeclared") return make_error(fmt::format("unknown key \"secrets.{}\"", key));
    }
    if (is_present(secrets, "onlyDeclared")) {
      if (!secrets["onlyDeclared"].is_boolean()) return make_error("\"secrets.onlyDeclared\" must be true or false");
      profile.only_declared = secrets["onlyDeclared"].get<bool>();
    }
  }
  return profile;
}

}  // namespace

// With allowed {log, join} and denied {log}, log is refused, join is admitted and filter is
// refused for not being listed. The kind is compared exactly, without trimming.
bool NodeTypePolicy::refuses(std::string_view kind) const {
  std::string key(kind);
  if (denied.count(key) > 0) return true;
  return allowed && allowed->count(key) == 0;
}

bool is_known_node_kind(std::string_view kind) {
  for (auto known : kKnownNodeKinds)
    if (known == kind) return true;
  return false;
}

Result<RuntimeProfile> parse_runtime_profile(const std::string& path, bool required) {
  files::TextFile file = files::read_text_file(path);
  if (file.status == files::TextFile::Status::Absent) {
    if (required) return make_error(fmt::format("runtime profile missing ({})", path));
    // No path is set here, which tells this default from a profile read from disk; it has no lists
    // and so refuses no kind.
    return RuntimeProfile{};
  }
  // A file that exists but cannot be read is an error even when the profile is optional, so its
  // restrictions are not silently dropped.
  if (file.status == files::TextFile::Status::Failed)
    return make_error(fmt::format("runtime profile unreadable ({}): {}", path, file.error));
  auto doc = json::parse(file.text);
  Result<RuntimeProfile> profile =
      doc ? read_profile(*doc) : Result<RuntimeProfile>(make_error("invalid JSON: " + doc.error()));
  if (!profile) return make_error(fmt::format("runtime profile not valid ({}): {}", path, profile.error()));
  profile->path = path;
  return profile;
}

Result<RuntimeProfile> load_runtime_profile(const std::optional<std::string>& path) {
  // The first source found is used alone: a failure there is returned, and the later ones are
  // neither tried nor merged.
  if (path) return parse_runtime_profile(*path, true);
  if (auto from_env = env::env_trimmed_non_blank("VELMORA_RUNTIME_PROFILE")) return parse_runtime_profile(*from_env, true);
  return parse_runtime_profile(env::velmora_home_file("runtime.json").string(), false);
}

}  // namespace velmora::admission
