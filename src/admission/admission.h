#pragma once
// Whether a parsed artifact may run on this machine, and what the run needs from that
// decision: verification, the node-type policy, the variable declarations and the values.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "admission/config_values.h"
#include "admission/runtime_profile.h"
#include "base/result.h"
#include "base/json.h"

namespace velmora::admission {

struct AdmissionOutcome {
  std::string key_id;
  std::string owner;
  std::string plan_hash;  // the manifest's planHash text, else empty
  ConfigurationOutcome configuration;
  std::optional<std::string> plan_name;
  std::set<std::string> node_types;  // byte order
};

// The node kinds of a plan (kind "" when not a text), each with its nodes' names in plan order.
using NodeTypeTable = std::map<std::string, std::vector<std::string>>;
NodeTypeTable build_node_type_table(const json::Json& plan);

// The refused kinds of the table as "kind (name, name)" entries, in table order.
std::vector<std::string> list_denied_node_types(const NodeTypeTable& table, const NodeTypePolicy& policy);

Result<AdmissionOutcome> admit_artifact(const json::Json& root, const std::vector<json::Json>& trusted_entries,
                                        const RuntimeProfile& profile, const std::optional<ConfigValues>& values);

// The manifest's requiredSecrets texts (repeats kept), installed as the declared names.
std::vector<std::string> check_required_secrets(const json::Json& manifest);

json::Json write_admission_summary(const AdmissionOutcome& outcome);
json::Json write_configuration_summary(const ConfigurationOutcome& configuration);

}  // namespace velmora::admission
