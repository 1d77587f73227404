/*
 * Sets thread names for ps and debuggers, cut to fit.
 */
#include "base/thread_name.h"

#include <string>

#include <pthread.h>

namespace velmora::threads {
namespace {

void name_thread(pthread_t thread, std::string_view name) {
  // pthread_setname_np rejects longer names instead of cutting them, and needs the terminating
  // null.
  std::string cut(name.substr(0, 15));
  pthread_setname_np(thread, cut.c_str());
}

}  // namespace

void set_thread_name(std::thread& thread, std::string_view name) { name_thread(thread.native_handle(), name); }

void set_current_thread_name(std::string_view name) { name_thread(pthread_self(), name); }

}  // namespace velmora::threads
