#pragma once
// What the command line hands the run driver once an artifact is admitted and prepared.
#include <cstddef>
#include <optional>
#include <string>

namespace velmora::cli {

struct RunRequest {
  std::string header_text;  // the log header, compact JSON, printed first by the run driver
  std::string plan_text;    // the prepared plan (run id and configuration applied), compact JSON
  std::string run_id;
  std::string log_level;
  std::string artifact_id;
  std::optional<std::string> monitor_url;
  std::optional<std::string> plan_name;
  std::optional<std::string> studio_id;
  std::optional<std::string> studio_label;
  std::optional<std::string> plan_hash;
  std::optional<std::string> plan_version;
  std::optional<std::string> runner_host;
  std::size_t task_count = 0;  // nodes and bridges of the plan: what keeps the runtime's workers busy
};

}  // namespace velmora::cli
