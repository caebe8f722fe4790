// The page's title, the way the window benchmarks hear back from their page.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "common/expected.hpp"
#include "shell/app.hpp"

namespace corv::bench {

// The main window's page title ("" without one); an error once the loop has ended. Call it
// off the main thread.
inline Expected<std::string, std::string> main_window_title(const shell::AppHandle& app) {
  return app.run_on_main_blocking([app] {
    std::string title;
    if (auto w = app.get_window("main"))
      (void)w->with_webview([&](WebKitWebView* v) {
        if (const char* s = webkit_web_view_get_title(v)) title = s;
      });
    return title;
  });
}

}  // namespace corv::bench
