#pragma once
// The one HTTPS request routine of the update code: a GET over libcurl and OpenSSL, https
// only, no redirects, bounded in time, its body read in pieces by the caller.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/expected.hpp"

namespace corv::app::updates {

// The body of a 200 answer, read in pieces (pull): each read waits for the network, under the
// per-read stall limit. read() gives 0 at the end of the body.
class UpdateBody {
 public:
  virtual ~UpdateBody() = default;
  virtual std::optional<uint64_t> content_length() const = 0;
  virtual Expected<size_t, std::string> read(char* buf, size_t len) = 0;
};

// Time limits of one request, in milliseconds.
struct FetchLimits {
  long connect_ms = 15000;
  long stall_s = 15;  // no byte received for this long, head or body: the request fails
  long whole_ms = 15000;  // only when the caller asks for the whole-request limit
};

// GET over libcurl + OpenSSL, https only, no redirects, the limits and headers of the update
// host's rules. Anything but status 200 is an error text.
Expected<std::unique_ptr<UpdateBody>, std::string> fetch_update_resource(const std::string& url,
                                                                         bool whole_request_limit);
Expected<std::unique_ptr<UpdateBody>, std::string> fetch_update_resource(const std::string& url,
                                                                         bool whole_request_limit,
                                                                         const FetchLimits& limits);

// The whole body, at most limit bytes; one byte more is an error.
Expected<std::string, std::string> read_body_limited(UpdateBody& body, size_t limit);

}  // namespace corv::app::updates
