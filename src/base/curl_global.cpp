/*
 * Runs libcurl's global set-up once; concurrent callers wait until it has finished.
 */
#include "base/curl_global.h"

#include <mutex>

#include <curl/curl.h>

namespace velmora::curl_global {

void ensure_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace velmora::curl_global
