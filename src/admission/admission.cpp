/*
 * Decides whether a parsed artifact may run and collects what the run needs from that decision.
 * admit_artifact is a chain that stops at its first failure: signature and hash verification, then
 * the node-type policy over a table built from the plan, then the declared variables, and last the
 * values laid over their defaults. The summary writers turn its outcome into JSON, giving the
 * configuration as a hash and not as values. Declared secret names are installed by a separate
 * call that admission itself does not make.
 */
#include "admission/admission.h"

#include "admission/artifact_verification.h"
#include "base/digest.h"
#include "base/secrets.h"
#include "admission/trust_store.h"

namespace velmora::admission {
using json::Json;

namespace {

// An empty label falls through to node_id, while an empty node_id is returned as it is; "?"
// appears only when neither is a text.
std::string node_name(const Json& node) {
  if (auto label = get_json_string_field(node, "label"); label && !label->empty()) return *label;
  if (auto id = get_json_string_field(node, "node_id")) return *id;
  return "?";
}

}  // namespace

// A plan, lane or node list of the wrong shape is skipped, not reported, so the result may be an
// empty table, which gives the policy nothing to refuse. A node without a text node_type is filed
// under "", so the policy is asked about that kind too.
NodeTypeTable build_node_type_table(const Json& plan) {
  NodeTypeTable table;
  if (!plan.is_object()) return table;
  auto lanes = plan.find("lanes");
  if (lanes == plan.end() || !lanes->is_array()) return table;
  for (const Json& lane : *lanes) {
    if (!lane.is_object()) continue;
    auto nodes = lane.find("nodes");
    if (nodes == lane.end() || !nodes->is_array()) continue;
    for (const Json& node : *nodes)
      table[get_json_string_field(node, "node_type").value_or("")].push_back(node_name(node));
  }
  return table;
}

// Goes through the whole table instead of stopping at the first refusal, so that one message can
// name every refused kind and its nodes.
std::vector<std::string> list_denied_node_types(const NodeTypeTable& table, const NodeTypePolicy& policy) {
  std::vector<std::string> refused;
  for (const auto& [kind, names] : table)
    if (policy.refuses(kind)) refused.push_back(fmt::format("{} ({})", kind, fmt::join(names, ", ")));
  return refused;
}

Result<AdmissionOutcome> admit_artifact(const Json& root, const std::vector<Json>& trusted_entries,
                                        const RuntimeProfile& profile, const std::optional<ConfigValues>& values) {
  auto verified = verify_artifact(root, trusted_entries);
  if (!verified) return std::move(verified).take_error();
  static const Json kNull;
  // Both branches are lvalues, so the reference binds without a copy; kNull is static so that it
  // outlives the expression.
  const Json& manifest = root.is_object() && root.contains("manifest") ? root["manifest"] : kNull;
  if (!root.is_object() || !root.contains("plan")) return make_error("plan missing");

  NodeTypeTable table = build_node_type_table(root["plan"]);
  auto refused = list_denied_node_types(table, profile.policy);
  if (!refused.empty())
    return make_error(fmt::format("runtime policy: node types not allowed on this machine — {} [{}]",
                                  fmt::join(refused, "; "), profile.path.value_or("")));

  // Declarations are checked before any value is applied, so a faulty default refuses the artifact
  // even when no values were given.
  auto declarations = check_variable_declarations(manifest);
  if (!declarations) return std::move(declarations).take_error();
  auto configuration = apply_config_values(*declarations, values);
  if (!configuration) return std::move(configuration).take_error();

  AdmissionOutcome outcome;
  outcome.key_id = std::move(verified->key_id);
  outcome.owner = std::move(verified->owner);
  outcome.plan_hash = get_json_string_field(manifest, "planHash").value_or("");
  outcome.configuration = std::move(*configuration);
  outcome.plan_name = get_json_string_field(manifest, "planName");
  for (const auto& [kind, names] : table) outcome.node_types.insert(kind);
  return outcome;
}

// Entries that are not texts are skipped. The installation also runs with an empty set when the
// manifest lists nothing. For ["A", 3, "A"] the result is A, A and the installed set is {A}.
std::vector<std::string> check_required_secrets(const Json& manifest) {
  std::vector<std::string> names;
  if (manifest.is_object()) {
    auto required = manifest.find("requiredSecrets");
    if (required != manifest.end() && required->is_array())
      for (const Json& name : *required)
        if (name.is_string()) names.push_back(name.get<std::string>());
  }
  secrets::install_declared_secret_names(std::set<std::string>(names.begin(), names.end()));
  return names;
}

Json write_admission_summary(const AdmissionOutcome& outcome) {
  Json summary = Json::object();
  summary["admitted"] = true;
  summary["keyId"] = outcome.key_id;
  summary["owner"] = outcome.owner;
  summary["planHash"] = outcome.plan_hash;
  summary["planName"] = outcome.plan_name ? Json(*outcome.plan_name) : Json(nullptr);
  // Created before the loop so that the key holds an empty list when there are no kinds.
  summary["nodeTypes"] = Json::array();
  for (const auto& kind : outcome.node_types) summary["nodeTypes"].push_back(kind);
  summary["configuration"] = write_configuration_summary(outcome.configuration);
  return summary;
}

// Hashes the effective values, defaults included, as one compact object such as {"a":"1","b":"2"};
// no values at all still hash as {}. Source, profile and the overridden names stay outside the
// hash, so moving the same values to another file leaves it unchanged.
Json write_configuration_summary(const ConfigurationOutcome& configuration) {
  std::string canonical = "{";
  bool first = true;
  for (const auto& [name, value] : configuration.values) {
    if (!first) canonical += ',';
    first = false;
    json::write_string(name, canonical);
    canonical += ':';
    json::write_string(value, canonical);
  }
  canonical += '}';

  Json summary = Json::object();
  summary["source"] = configuration.path ? Json(*configuration.path) : Json(nullptr);
  summary["profile"] = configuration.profile ? Json(*configuration.profile) : Json(nullptr);
  summary["hash"] = "sha256:" + digest::sha256_hex(canonical);
  summary["overridden"] = Json::array();
  for (const auto& name : configuration.overridden) summary["overridden"].push_back(name);
  return summary;
}

}  // namespace velmora::admission
