/*
 * Builds the request the run driver starts from, out of the artifact's JSON root and the outcome
 * of its admission. prepare_run leads: it reads names from the manifest, composes the log header
 * from the untouched root, then works on its own copy of the plan, which gets the run id, the
 * repeated-member records and the resolved references before it is counted and serialised. The
 * order matters, because the header must still show the artifact's own id while the plan text
 * carries the new one. The remaining functions are fallback chains in which the first usable
 * source wins and an absent value stays an empty optional.
 */
#include "cli/run_preparation.h"

#include "admission/config_values.h"
#include "base/environment.h"
#include "base/references.h"
#include "base/secrets.h"
#include "base/text_file.h"
#include "admission/trust_store.h"
#include "base/diagnostics.h"
#include "base/numbers.h"
#include "base/text.h"
#include "base/wall_clock.h"
#include "plan/node_spec.h"

namespace velmora::cli {
using admission::get_json_string_field;
using json::Json;

namespace {

// Hands back a shared null for a missing member or a non-object, so lookups can be chained without
// checks in between. The result is a reference into the object, which must therefore outlive it.
const Json& member_or_null(const Json& object, const char* name) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(name);
  return it == object.end() ? kNull : *it;
}

std::optional<std::string> nested_text(const Json& manifest, const char* object, const char* name) {
  return get_json_string_field(member_or_null(manifest, object), name);
}

}  // namespace

std::optional<std::string> expand_env_placeholders(std::string_view text) {
  // The callback answers a failed name with an empty string, so this flag alone carries the
  // failure out of it.
  bool missing = false;
  std::string expanded = text::replace_references(text, [&](std::string_view name) -> std::optional<std::string> {
    std::optional<std::string> value;
    // A name that is not allowed is never read from the environment; its value stays absent and
    // takes the same path as an unset variable.
    if (secrets::secret_name_allowed(name)) value = env::env_text(name);
    if (!value || value->empty()) {
      missing = true;
      return std::string();
    }
    // A template may carry a token or a password in its user info or query.
    secrets::register_secret(*value);
    return value;
  });
  // With A=x and B unset, "${A}/${B}" has become "x/" by now; the half-filled text is dropped
  // rather than returned.
  if (missing) return std::nullopt;
  std::string_view trimmed = text::trim(expanded);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> read_monitor_url_env(std::optional<std::string> url) {
  // A given url passes through unexamined; only the environment value is tested for blankness. In
  // prepare_run a template with an unset variable arrives here as absent and so falls back to the
  // environment.
  if (url) return url;
  auto value = env::env_text("MONITOR_URL");
  if (!value || text::is_blank(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> read_plan_version(const Json& manifest) {
  // An empty label counts as missing and falls through to the id, whereas an empty id is returned
  // as it is.
  if (auto label = nested_text(manifest, "planVersion", "label"); label && !label->empty()) return label;
  return nested_text(manifest, "planVersion", "id");
}

std::optional<std::string> read_host_name(std::optional<std::string> host) {
  if (host) return host;
  return env::env_text("COMPUTERNAME");
}

std::optional<std::string> read_host_name_file(std::optional<std::string> host) {
  if (host) return host;
  files::TextFile file = files::read_text_file("/etc/hostname");
  if (file.status != files::TextFile::Status::Read) return std::nullopt;
  return file.text;
}

std::optional<std::string> runner_host_name() {
  // The calls nest from the inside out, and each one passes on a host that is already present. The
  // file's text comes back whole, so a line end in it is left to the trim below.
  auto host = read_host_name_file(read_host_name(env::env_text("HOSTNAME")));
  if (!host) return std::nullopt;
  std::string_view trimmed = text::trim(*host);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Json compose_log_header(const Json& root, const Json& configuration_summary, const std::optional<std::string>& host) {
  // A missing manifest or plan reads as null here, so the header keeps the same set of keys for
  // any root, with null where the artifact says nothing.
  const Json& manifest = member_or_null(root, "manifest");
  const Json& plan = member_or_null(root, "plan");
  Json header = Json::object();
  header["kind"] = "tarquinel-log-header";
  header["logFormat"] = 1;
  header["emittedAt"] = wall_clock::unix_time_ms();
  header["runner"] = Json::object();
  header["runner"]["os"] = "linux";
  header["runner"]["arch"] = "x86_64";
  header["runner"]["version"] = "0.9.0";
  header["runner"]["host"] = host ? Json(*host) : Json(nullptr);
  Json artifact = Json::object();
  artifact["formatVersion"] = member_or_null(root, "formatVersion");
  for (const char* name : {"planName", "planVersion", "studio", "studioVersion", "planHash"})
    artifact[name] = member_or_null(manifest, name);
  artifact["logLevel"] = get_json_string_field(manifest, "logLevel").value_or("normale");
  // Read from the artifact's own plan. prepare_run writes the generated run id only into its copy,
  // so the two ids stay distinguishable in the log.
  artifact["artifactId"] = get_json_string_field(plan, "run_id").value_or("plan");
  for (const char* name : {"profile", "platform", "createdAt", "requiredSecrets"})
    artifact[name] = member_or_null(manifest, name);
  header["artifact"] = std::move(artifact);
  header["configuration"] = configuration_summary;
  return header;
}

namespace {

// The spec envelope of node `node` of lane `lane`, when the plan has one there.
Json* node_envelope(Json& plan, std::uint64_t lane, std::uint64_t node) {
  // Indices may come from pointer text, so each is compared with its array's size before it is
  // narrowed and used. The pointer returned leads into the plan itself, and edits through it
  // change the plan.
  auto lanes = plan.find("lanes");
  if (lanes == plan.end() || !lanes->is_array() || lane >= lanes->size()) return nullptr;
  Json& lane_object = (*lanes)[static_cast<std::size_t>(lane)];
  if (!lane_object.is_object()) return nullptr;
  auto nodes = lane_object.find("nodes");
  if (nodes == lane_object.end() || !nodes->is_array() || node >= nodes->size()) return nullptr;
  Json& node_object = (*nodes)[static_cast<std::size_t>(node)];
  if (!node_object.is_object()) return nullptr;
  auto spec = node_object.find("spec");
  return spec != node_object.end() && spec->is_object() ? &*spec : nullptr;
}

}  // namespace

void record_repeated_spec_members(Json& plan, const std::vector<std::string>& repeated_members) {
  if (!plan.is_object()) return;
  const std::string key(plan::kRepeatedMembersKey);
  // What the artifact itself wrote under the key is no record of the reader's.
  auto lanes = plan.find("lanes");
  // This clearing pass has to finish before the loop over the pointers starts, or it would erase
  // the records just written.
  if (lanes != plan.end() && lanes->is_array()) {
    for (std::uint64_t lane = 0; lane < lanes->size(); ++lane) {
      const Json& lane_object = (*lanes)[static_cast<std::size_t>(lane)];
      // A lane that is not an object yields its own end iterator, so the next line counts zero
      // nodes for it without a separate branch.
      auto nodes = lane_object.is_object() ? lane_object.find("nodes") : lane_object.end();
      const std::size_t count = nodes != lane_object.end() && nodes->is_array() ? nodes->size() : 0;
      for (std::uint64_t node = 0; node < count; ++node) {
        if (Json* envelope = node_envelope(plan, lane, node)) envelope->erase(key);
      }
    }
  }
  // Traced for "/plan/lanes/0/nodes/2/spec/config/url": the seven steps are plan, lanes, 0, nodes,
  // 2, spec and config, with "/url" left in rest. The envelope of lane 0, node 2 then gets
  // "/config/url".
  for (const std::string& pointer : repeated_members) {
    // "/plan/lanes/{i}/nodes/{j}/spec/{member…}"
    std::vector<std::string_view> steps;
    std::string_view rest(pointer);
    for (int i = 0; i < 7 && rest.starts_with('/'); ++i) {
      rest.remove_prefix(1);
      std::size_t slash = rest.find('/');
      steps.push_back(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    // A pointer that ends at the spec itself has only six steps and is skipped, as is a repeat
    // elsewhere in the artifact.
    if (steps.size() < 7 || steps[0] != "plan" || steps[1] != "lanes" || steps[3] != "nodes" || steps[5] != "spec")
      continue;
    auto lane = numbers::parse_u64(steps[2]);
    auto node = numbers::parse_u64(steps[4]);
    // An index that is no number, or lies beyond its array, gives no envelope, and the pointer is
    // passed over.
    Json* envelope = lane && node ? node_envelope(plan, *lane, *node) : nullptr;
    if (!envelope) continue;
    Json& list = (*envelope)[key];
    // The subscript above creates the member when it is absent; the first record for an envelope
    // turns it into an array, and later ones append.
    if (!list.is_array()) list = Json::array();
    list.push_back("/" + std::string(steps[6]) + std::string(rest));
  }
}

cli::RunRequest prepare_run(const Json& root, const admission::AdmissionOutcome& admission,
                       const std::vector<std::string>& repeated_members) {
  const Json& manifest = member_or_null(root, "manifest");
  cli::RunRequest request;
  request.artifact_id = get_json_string_field(member_or_null(root, "plan"), "run_id").value_or("plan");
  request.log_level = get_json_string_field(manifest, "logLevel").value_or("normale");
  request.plan_name = get_json_string_field(manifest, "planName");
  request.studio_id = nested_text(manifest, "studio", "id");
  request.studio_label = nested_text(manifest, "studio", "label");
  request.plan_hash = get_json_string_field(manifest, "planHash");
  request.plan_version = read_plan_version(manifest);
  request.runner_host = runner_host_name();
  request.header_text = json::to_compact(
      compose_log_header(root, admission::write_configuration_summary(admission.configuration), request.runner_host));

  // A full copy: the root is const and stays as admitted, while the run id and the resolved values
  // go into this one.
  Json plan = member_or_null(root, "plan");
  // A run id from the environment is taken as given. Otherwise the id joins the artifact id and
  // the clock, such as "plan-1700000000000" for an artifact without a run_id.
  if (auto from_env = env::env_trimmed_non_blank("VELMORA_RUN_ID"))
    request.run_id = *from_env;
  else
    request.run_id = fmt::format("{}-{}", request.artifact_id, wall_clock::unix_time_ms());
  if (plan.is_object()) {
    plan["run_id"] = request.run_id;
    record_repeated_spec_members(plan, repeated_members);
  }
  admission::resolve_plan_references(plan, admission.configuration);
  // Lanes of 3 and 2 nodes with one bridge make a task count of 6. A missing or mistyped array
  // adds nothing.
  if (plan.is_object()) {
    if (const Json& lanes = member_or_null(plan, "lanes"); lanes.is_array())
      for (const Json& lane : lanes)
        if (const Json& nodes = member_or_null(lane, "nodes"); nodes.is_array()) request.task_count += nodes.size();
    if (const Json& bridges = member_or_null(plan, "bridges"); bridges.is_array()) request.task_count += bridges.size();
  }
  diag::stderr_line(fmt::format("run: {} (artifact: {})", request.run_id, request.artifact_id));
  // Serialised only after the last change to the plan, since the driver receives this text and not
  // the Json value.
  request.plan_text = json::to_compact(plan);

  std::optional<std::string> monitor_url;
  if (auto monitor_template = get_json_string_field(manifest, "monitor"))
    monitor_url = expand_env_placeholders(*monitor_template);
  request.monitor_url = read_monitor_url_env(monitor_url);
  return request;
}

}  // namespace velmora::cli
