#pragma once
// Custom URI schemes of the program's own pages (e.g. "corv"). The handler runs on the GTK
// main thread for every request of the scheme in every window; it answers through the
// SchemeResponder, at once or later from any thread, exactly once (an unanswered request
// is failed when the last responder copy goes away). Pages of these schemes count as
// "local" for the capabilities.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace corv::shell {

struct SchemeRequest {
  std::string url;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<uint8_t> body;
  std::string window_label;  // empty when the request came from no known window
};

struct SchemeResponse {
  uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type included
  std::vector<uint8_t> body;
};

struct SchemeResponderState;
class SchemeResponder {
 public:
  SchemeResponder() = default;
  explicit SchemeResponder(std::shared_ptr<SchemeResponderState> st) : st_(std::move(st)) {}
  void respond(SchemeResponse r) const;

 private:
  friend struct AppCore;
  std::shared_ptr<SchemeResponderState> st_;
};

using SchemeHandler = std::function<void(SchemeRequest, SchemeResponder)>;

}  // namespace corv::shell
