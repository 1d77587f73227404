#pragma once
// libcurl's process-wide set-up, done once before the first easy handle of any user.

namespace velmora::curl_global {

void ensure_initialised();

}  // namespace velmora::curl_global
