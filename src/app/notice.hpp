#pragma once
// The notice record and its event payload.
#include <string>
#include <string_view>

namespace corv::app {

inline constexpr const char* kProductTitle = "Corvane";

struct Notice {
  std::string title;
  std::string body;  // paragraphs separated by a blank line
  bool native_only = false;
};

// {"body": ..., "title": ...} as JSON text; native_only is not sent.
std::string notice_payload(const Notice& notice);

}  // namespace corv::app
