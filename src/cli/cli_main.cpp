/*
 * Takes the process from its arguments to an exit code. Once checked as UTF-8, the arguments are
 * answered at once (help, version), passed to the trust commands, or parsed into the options of an
 * admission. Admission goes in a fixed order: artifact, trust store, runtime profile,
 * configuration values, then the decision on the artifact itself. A failure at any of these stages
 * ends the sequence with a line on standard error, so only an admitted artifact is prepared and
 * handed to the runtime.
 */
#include "cli/cli_main.h"

#include <optional>

#include <sys/resource.h>

#include "admission/admission.h"
#include "base/environment.h"
#include "base/process_exit.h"
#include "base/secrets.h"
#include "base/text_file.h"
#include "admission/trust_store.h"
#include "base/diagnostics.h"
#include "base/text.h"
#include "cli/run_handoff.h"
#include "cli/run_preparation.h"
#include "cli/trust_commands.h"
#include "cli/usage_text.h"
#include "base/json.h"
#include "runtime/runtime.h"

namespace velmora::cli {
using json::Json;

namespace {

// Lets a caller tell a refused admission from the usage code, which unreadable artifacts and
// invalid JSON share with bad arguments.
constexpr int kExitRefused = 3;

struct RunArguments {
  bool admit_only = false;
  std::optional<std::string> profile_path;
  std::optional<std::string> config_path;
  std::string artifact_path;
};

// The parsed arguments, or the exit code of a usage error already reported.
std::variant<RunArguments, int> parse_run_arguments(const std::vector<std::string>& args) {
  RunArguments a;
  bool have_path = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--admit-only") {
      a.admit_only = true;
    } else if (arg == "--profile" || arg == "--config") {
      // The next argument is taken as the path whatever it looks like: "--profile --config" makes
      // "--config" the profile path. When an option is repeated, the last value wins.
      if (i + 1 >= args.size()) return usage_error(fmt::format("{} needs a path", arg));
      (arg == "--profile" ? a.profile_path : a.config_path) = args[++i];
    } else if (arg.size() >= 2 && arg.starts_with("--")) {
      // Only a double dash marks an option, so "-x" falls through and becomes the artifact path,
      // while a bare "--" is reported here as unknown.
      return usage_error(fmt::format("unknown option: {}", arg));
    } else if (have_path) {
      return usage_error("one artifact at a time");
    } else {
      a.artifact_path = arg;
      have_path = true;
    }
  }
  // Reached when only options were given, as in "--admit-only" alone; a wholly empty command line
  // is answered in run_command_line.
  if (!have_path) {
    diag::stderr_line(usage_text());
    return kExitUsage;
  }
  return a;
}

// Ends an admission that failed: with --admit-only the refusal object goes to standard
// output after the line on standard error.
int refuse(const RunArguments& a, std::string_view reason) {
  if (a.admit_only) {
    Json refusal = Json::object();
    refusal["admitted"] = false;
    refusal["reason"] = std::string(reason);
    diag::stdout_line(json::to_compact(refusal));
  }
  return kExitRefused;
}

// An artifact that cannot be read or parsed ends with the usage code and no JSON, even under
// --admit-only. Failures from the trust store onwards go through refuse(), which adds the JSON
// object in that mode.
int admit_and_run(const RunArguments& a) {
  files::TextFile file = files::read_text_file(a.artifact_path);
  if (file.status != files::TextFile::Status::Read) {
    diag::stderr_line(fmt::format("cannot read {}: {}", a.artifact_path, file.error));
    return kExitUsage;
  }
  // Collected during parsing because the parsed tree is passed on without this list; prepare_run
  // receives it at the end.
  std::vector<std::string> repeated_members;
  auto parsed = json::parse(file.text, &repeated_members);
  if (!parsed) {
    diag::stderr_line(fmt::format("invalid JSON: {}", parsed.error()));
    return kExitUsage;
  }
  const Json& root = *parsed;

  // The value is read only for this warning; no later step in this function looks at it.
  if (auto mode = env::env_text("VELMORA_SIGNATURE_MODE"))
    diag::stderr_line(
        fmt::format("warning: VELMORA_SIGNATURE_MODE={} is IGNORED: signature verification is always on", *mode));

  auto store_path = admission::trust_store_path();
  auto store = admission::load_trust_store(store_path);
  if (!store) {
    diag::stderr_line("SIGNATURE REFUSED: " + store.error());
    // The hint is given only when the store file is absent. A store that exists but fails to load
    // gets just its error, since adding a key would not be the answer.
    if (files::path_is_absent(store_path))
      diag::stderr_line("  to authorise a key: velmora-runner trust add <entry.json> --owner <name>");
    return refuse(a, store.error());
  }
  // Warnings are reported and admission goes on with the entries that were loaded.
  for (const auto& w : store->warnings) diag::stderr_line("trust store warning: " + w);

  auto profile = admission::load_runtime_profile(a.profile_path);
  if (!profile) {
    diag::stderr_line("REFUSED: " + profile.error());
    return refuse(a, profile.error());
  }
  auto values = admission::load_config_values(a.config_path);
  if (!values) {
    diag::stderr_line("REFUSED: " + values.error());
    return refuse(a, values.error());
  }
  auto admitted = admission::admit_artifact(root, store->entries, *profile, *values);
  if (!admitted) {
    diag::stderr_line("REFUSED: " + admitted.error());
    // This depends on the opening words of the error text: rewording that message in admission
    // would silently drop the hint.
    if (admitted.error().starts_with("key not authorised"))
      diag::stderr_line("  if the key is legitimate: velmora-runner trust add <entry.json> --owner <name>");
    return refuse(a, admitted.error());
  }

  diag::stderr_line(fmt::format("signature OK: artifact signed by {} ({})",
                                admitted->owner.empty() ? "?" : admitted->owner, admitted->key_id));
  if (profile->path) diag::stderr_line(fmt::format("policy OK: profile {}", *profile->path));
  if (profile->only_declared) {
    static const Json kNull;
    // An artifact without a "manifest" member is checked as JSON null. The names returned serve
    // only the message below and do not stop the run here.
    auto names = admission::check_required_secrets(root.contains("manifest") ? root["manifest"] : kNull);
    diag::stderr_line(fmt::format("secrets: only the declared ones ({})",
                                  names.empty() ? std::string("none") : fmt::to_string(fmt::join(names, ", "))));
  }
  const auto& configuration = admitted->configuration;
  if (configuration.path)
    diag::stderr_line(fmt::format("configuration OK: {} ({} values from the file)", *configuration.path,
                                  configuration.overridden.size()));

  // Admit-only passes the same checks as a real run and leaves here, before anything is prepared
  // or started.
  if (a.admit_only) {
    diag::stdout_line(json::to_compact(admission::write_admission_summary(*admitted)));
    return 0;
  }
  // Normally does not come back, because run_on_runtime ends the process with the run's code; it
  // returns only when the runtime cannot be started.
  return run_on_runtime(prepare_run(root, *admitted, repeated_members));
}

// Partitioned writers may hold many files open at once.
void raise_open_file_limit() {
  rlimit limit{};
  // Raises the soft limit to the hard one, which needs no privilege: 1024 with a hard limit of
  // 4096 becomes 4096. If either call fails, the process carries on with the limit it had.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int run_command_line(const std::vector<std::string>& args) {
  if (args.empty()) {
    diag::stderr_line(usage_text());
    return kExitUsage;
  }
  // Help, version and trust are recognised only in first place; in "--admit-only -h" the "-h" is
  // read as the artifact path.
  const std::string& first = args[0];
  if (first == "-h" || first == "--help") {
    diag::stdout_line(usage_text());
    return 0;
  }
  if (first == "-V" || first == "--version") {
    diag::stdout_line("velmora-runner 0.9.0");
    return 0;
  }
  if (first == "trust") return trust_main(std::vector<std::string>(args.begin() + 1, args.end()));
  auto parsed = parse_run_arguments(args);
  if (const int* code = std::get_if<int>(&parsed)) return *code;
  return admit_and_run(std::get<RunArguments>(parsed));
}

void cli_main(int argc, char** argv) {
  // Both process-wide settings come before any argument is looked at, so they also hold for the
  // trust commands.
  runtime::ignore_broken_pipe_signal();
  raise_open_file_limit();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string arg(argv[i]);
    // Arguments become file paths and JSON texts: they must be text.
    if (!text::is_valid_utf8(arg)) {
      // The message gives the argument's position, counted from 1 after the program name, and does
      // not echo the malformed bytes.
      diag::stderr_line(fmt::format("argument {} is not valid UTF-8", i));
      end_process_now(kExitUsage);
    }
    args.push_back(std::move(arg));
  }
  int code = run_command_line(args);
  // Pool threads of a finished run may still exist: leave without running static
  // destructors under them. Every diagnostic was written with write(2) already.
  end_process_now(code);
}

}  // namespace velmora::cli
