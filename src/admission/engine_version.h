#pragma once
// Version texts of artifacts (major.minor.patch) and the engine-version range an artifact
// declares, evaluated against this runner's own version.
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::admission {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

inline constexpr std::string_view kRunnerVersion = "0.9.0";
inline constexpr Version kRunnerVersionTriple{0, 9, 0};
// The oldest designer version whose artifacts this runner accepts.
inline constexpr std::string_view kMinimumStudioVersion = "0.0.0";
inline constexpr Version kMinimumStudioVersionTriple{0, 0, 0};

// Trimmed, cut at the first "-" or "+", exactly three dot-separated unsigned 64-bit parts of
// ASCII digits.
std::optional<Version> parse_version(std::string_view text);

// "*" (trimmed) accepts everything; otherwise every comparator (">=", "<=", "<", "=", ">",
// default "=") split at white space and "," must hold. No comparator at all is incompatible.
bool version_range_accepts(std::string_view range, const Version& runner);

}  // namespace velmora::admission
