#pragma once
// The `trust` commands over the trust store: list, show, add, revoke.
#include <string>
#include <vector>

namespace velmora::cli {

// The arguments after "trust" -> exit code 0, 1 or 2.
int trust_main(const std::vector<std::string>& args);

}  // namespace velmora::cli
