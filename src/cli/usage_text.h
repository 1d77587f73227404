#pragma once
#include <string_view>

namespace velmora::cli {

// The usage text shared by the run and trust command lines, without a final line end.
std::string_view usage_text();

}  // namespace velmora::cli
