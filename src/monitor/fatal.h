#pragma once
#include <string_view>

namespace velmora::monitor {

// Ends the process at once after one line on standard error; for failures the run cannot
// survive, such as a thread the run needs that cannot be created.
[[noreturn]] void fatal_error(std::string_view message);

}  // namespace velmora::monitor
