#pragma once
// Secret references (${NAME}) resolved from the environment or the credential store, and
// the process-wide list of resolved values that every message and event masks.
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::secrets {

// Replaces each ${NAME} by its secret; an unresolved reference stays byte for byte.
// Every inserted value is registered for masking. Never fails.
std::string resolve_secret_placeholders(std::string_view text);

// Adds a value (4 scalar values or more) to the mask list, longest first, once.
void register_secret(std::string_view value);

// Replaces every registered value by "***", longest first.
std::string mask_secrets(std::string_view text);

// Whether any value has been registered yet; read without the list's lock.
bool any_secret_registered();

// Installed at most once, before the run, when the profile allows only declared secrets.
void install_declared_secret_names(std::set<std::string> names);

// Whether a reference to this name may be resolved: always when no set is installed,
// otherwise only for the names in it.
bool secret_name_allowed(std::string_view name);

// The registered values in mask order (longest first), for diagnostics and tests.
std::vector<std::string> registered_secrets();

}  // namespace velmora::secrets
