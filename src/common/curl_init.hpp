#pragma once
// libcurl's process-wide set-up, done once for every client of the program (the local server
// exchanges, downloads and the update host), so two first requests never race over it.
namespace corv {

void curl_init_once();

}  // namespace corv
