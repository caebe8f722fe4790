#pragma once
// libcurl easy handles for the local server: one per exchange, never a proxy.
#include <curl/curl.h>

#include <memory>

namespace corv::app::saving {

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHeaders = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// Drops the proxy libcurl would take from http_proxy, HTTPS_PROXY, ALL_PROXY and their
// kin: the local server is reached directly, and a proxy would see the save token.
void disable_proxy(CURL* h);

// A new easy handle after the process-wide initialisation: no signals (it runs on worker
// threads), no proxy, no time limits, redirects not followed. Null when libcurl has none.
CurlHandle new_local_handle();

}  // namespace corv::app::saving
