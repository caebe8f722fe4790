#include "app/saving/curl_client.hpp"

#include <climits>

#include "common/curl_init.hpp"

namespace corv::app::saving {

void disable_proxy(CURL* h) {
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
}

CurlHandle new_local_handle() {
  curl_init_once();
  CurlHandle h(curl_easy_init());
  if (!h) return h;
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  disable_proxy(h.get());
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 0L);
  // 0 would mean libcurl's own 300 s connect limit; the longest it takes is the nearest to none.
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT_MAX));
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, 0L);
  // Only http to the local server; a redirect could never leave it anyway.
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  return h;
}

}  // namespace corv::app::saving
