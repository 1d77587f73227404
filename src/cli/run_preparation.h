#pragma once
// Turning an admitted artifact into the run driver's request: the log header, the run id,
// the configuration written into the plan and the monitor endpoint.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admission/admission.h"
#include "cli/run_request.h"
#include "base/json.h"

namespace velmora::cli {

using cli::RunRequest;

// Replaces each ${NAME} by the environment variable NAME; a variable that is unset, not
// text or empty makes the whole result absent. With declared secret names installed, only
// those names are expanded (others count as unset), and every expanded value is registered
// for masking. The result is trimmed; empty is absent.
std::optional<std::string> expand_env_placeholders(std::string_view text);

// The given url, else MONITOR_URL when set, text and not blank (returned untrimmed).
std::optional<std::string> read_monitor_url_env(std::optional<std::string> url);

// planVersion.label when a non-empty text, else planVersion.id when a text.
std::optional<std::string> read_plan_version(const json::Json& manifest);

// HOSTNAME, then COMPUTERNAME, then /etc/hostname: the first source that exists wins, and
// its trimmed value, when blank, means no host.
std::optional<std::string> runner_host_name();
std::optional<std::string> read_host_name(std::optional<std::string> host);
std::optional<std::string> read_host_name_file(std::optional<std::string> host);

// The log header object for the artifact and its configuration summary.
json::Json compose_log_header(const json::Json& root, const json::Json& configuration_summary,
                              const std::optional<std::string>& host);

// Records, in each node's spec envelope (plan::kRepeatedMembersKey), the members the
// artifact's text repeated inside it: pointers from the root as json::parse lists them,
// written relative to the envelope. What an envelope held under that key is replaced, so
// only the reader's record counts.
void record_repeated_spec_members(json::Json& plan, const std::vector<std::string>& repeated_members);

// Everything the run driver needs; writes the "run: …" line on standard error.
// `repeated_members` are those json::parse listed for the artifact.
cli::RunRequest prepare_run(const json::Json& root, const admission::AdmissionOutcome& admission,
                       const std::vector<std::string>& repeated_members = {});

}  // namespace velmora::cli
