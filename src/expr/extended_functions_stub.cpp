// Stand-in until the extended library is linked: knows no name. Weak, so the library's own
// definition takes precedence wherever both are present.
#include "expr/extended_functions.h"

namespace velmora::expr {

__attribute__((weak)) std::optional<plan::Value> call_extended_function(std::string_view,
                                                                        std::vector<plan::Value>&) {
  return std::nullopt;
}

}  // namespace velmora::expr
