#pragma once
// The page the main window shows while the server starts: the top bar in the web client's
// colours with the three window buttons, served by the program's own "corv" scheme. It
// reports "corv:painted" with the payload "placeholder" once its first frame is out.
#include <string_view>

#include "shell/app.hpp"

namespace corv::app {

inline constexpr const char* kAppScheme = "corv";

// The fixed page, UTF-8, compiled in.
std::string_view placeholder_page();

// Every request of the scheme gets this, whatever its path, method or headers.
struct SchemeResponse {
  int status;
  const char* content_type;
  std::string_view body;
};
SchemeResponse placeholder_response();

// The scheme's handler: status 200, exactly one header Content-Type "text/html;
// charset=utf-8", and the page; the request is not looked at.
void serve_placeholder_page(shell::SchemeRequest request, shell::SchemeResponder responder);

// Adds the scheme "corv" with serve_placeholder_page to the builder.
shell::AppBuilder& register_app_scheme(shell::AppBuilder& builder);

}  // namespace corv::app
