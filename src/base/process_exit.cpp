#include "base/process_exit.h"

#include <unistd.h>

// A build that records a profile of the runner at work (the release build is optimised by it)
// writes the profile here: _exit skips the exit handler that would.
#ifdef VELMORA_PROFILE_TRAINING
extern "C" void __gcov_dump(void);
#endif

namespace velmora {

void end_process_now(int code) {
#ifdef VELMORA_PROFILE_TRAINING
  __gcov_dump();
#endif
  ::_exit(code);
}

}  // namespace velmora
