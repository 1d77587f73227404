#pragma once
// Process environment as text: a variable whose bytes are not valid UTF-8 counts as unset
// everywhere in the runner, so every lookup goes through here.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::env {

// The variable's value when it exists and is valid UTF-8 (an empty value is returned).
std::optional<std::string> env_text(const char* name);

// The same for a name taken from a text (a ${NAME} reference): a name that is empty or
// holds "=" or NUL cannot be a variable and is never looked up.
std::optional<std::string> env_text(std::string_view name);

// The variable's value trimmed of white space, when it exists, is valid UTF-8 and is not
// blank; otherwise nothing.
std::optional<std::string> env_trimmed_non_blank(const char* name);

// HOME, else USERPROFILE (an empty value counts as present), else the empty path.
std::filesystem::path home_directory();

// The file below the runner's folder in the home directory: home/.velmora/{name}.
std::filesystem::path velmora_home_file(std::string_view name);

}  // namespace velmora::env
