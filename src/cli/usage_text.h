#pragma once
#include <string_view>

namespace velmora::cli {

// The exit code of a command line the runner does not understand.
inline constexpr int kExitUsage = 2;

// The usage text shared by the run and trust command lines, without a final line end.
std::string_view usage_text();

// Writes the message and the usage text to stderr; returns kExitUsage.
int usage_error(std::string_view message);

}  // namespace velmora::cli
