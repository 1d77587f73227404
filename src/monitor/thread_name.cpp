/*
 * Gives a running thread its name through pthreads.
 */
#include "monitor/thread_name.h"

#include <string>

#include <pthread.h>

namespace velmora::monitor {

void set_thread_name(std::thread& thread, std::string_view name) {
  // Linux takes at most 15 bytes plus the NUL and refuses longer names outright, so the name is
  // cut first.
  std::string cut(name.substr(0, 15));
  pthread_setname_np(thread.native_handle(), cut.c_str());
}

}  // namespace velmora::monitor
