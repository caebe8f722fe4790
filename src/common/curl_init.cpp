/*
 * Sets up libcurl on the first call only; callers arriving meanwhile wait until it is done.
 */
#include "common/curl_init.hpp"

#include <curl/curl.h>

#include <mutex>

namespace corv {

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace corv
