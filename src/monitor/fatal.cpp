/*
 * Prints the message, then exits with status 1, running no destructors or atexit handlers.
 */
#include "monitor/fatal.h"

#include <cstdlib>

#include "base/diagnostics.h"

namespace velmora::monitor {

void fatal_error(std::string_view message) {
  diag::stderr_line(message);
  std::_Exit(1);
}

}  // namespace velmora::monitor
