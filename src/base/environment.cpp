/*
 * Reads environment variables through one UTF-8 check and builds the paths below the home
 * directory from them. Values are returned as copies.
 */
#include "base/environment.h"

#include <cstdlib>

#include "base/text.h"

namespace velmora::env {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> env_text(std::string_view name) {
  // The explicit length 2 keeps the NUL in the set; a plain literal would end before it.
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) return std::nullopt;
  return env_text(std::string(name).c_str());
}

std::optional<std::string> env_trimmed_non_blank(const char* name) {
  auto value = env_text(name);
  if (!value) return std::nullopt;
  std::string_view trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  // Copied because trimmed points into the local value.
  return std::string(trimmed);
}

std::filesystem::path home_directory() {
  if (auto home = env_text("HOME")) return std::filesystem::path(*home);
  if (auto profile = env_text("USERPROFILE")) return std::filesystem::path(*profile);
  return {};
}

std::filesystem::path velmora_home_file(std::string_view name) {
  // Without a home directory the path is relative: ".velmora/name".
  return home_directory() / ".velmora" / std::string(name);
}

}  // namespace velmora::env
