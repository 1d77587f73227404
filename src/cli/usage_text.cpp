/*
 * Supplies the runner's help text and the common way of rejecting a command line: usage_error
 * prints the message ahead of that text and returns the exit code, so a caller can return its
 * result directly.
 */
#include "cli/usage_text.h"

#include <fmt/format.h>

#include "base/diagnostics.h"

namespace velmora::cli {

std::string_view usage_text() {
  // The view refers to a literal with static storage, so callers may keep it for as long as they
  // like. The text is written by hand: a command or option added to the parsers shows up here only
  // when it is added here too.
  static constexpr std::string_view kUsage =
      "usage:\n"
      "  velmora-runner [options] <artifact.velart>       runs a SIGNED artifact\n"
      "  velmora-runner --admit-only [options] <artifact.velart>\n"
      "                                                    verifies and applies the policy without running;\n"
      "                                                    prints a JSON summary (exit 0 or 3)\n"
      "  velmora-runner trust list                       lists the authorised keys\n"
      "  velmora-runner trust show <keyId>               shows one entry\n"
      "  velmora-runner trust add <entry.json|-> --owner NAME\n"
      "  velmora-runner trust add --public-key <B64> --owner NAME\n"
      "                                                    authorises a public key\n"
      "  velmora-runner trust revoke <keyId>             revokes a key\n"
      "  velmora-runner --version | --help\n"
      "run options:\n"
      "  --profile <file>   runtime profile (default: $VELMORA_RUNTIME_PROFILE,\n"
      "                     then ~/.velmora/runtime.json if it exists)\n"
      "  --config <file>    values of the artifact's configurable variables\n"
      "                     (default: $VELMORA_CONFIG; without it: the default values)\n"
      "trust options:     --store <path>  (default: ~/.velmora/trust-store.json)\n"
      "The entry to authorise is copied from the studio (Signing -> Copy trust store entry).";
  return kUsage;
}

int usage_error(std::string_view message) {
  // Both parts go out in a single call, with the specific message first.
  diag::stderr_line(fmt::format("{}\n{}", message, usage_text()));
  return kExitUsage;
}

}  // namespace velmora::cli
