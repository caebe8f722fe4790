#pragma once
// What the main window may load: the program's own pages on corv://localhost/ until the
// server has announced itself, then only pages of the server's origin. Other http, https
// and mailto links go to the desktop's default handler; everything else is dropped.
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/url.hpp"

namespace corv::app {

inline constexpr const char* kAppUrl = "corv://localhost/";
const corv::url::ParsedUrl& app_url();

bool is_app_origin(const corv::url::ParsedUrl& url);
bool is_app_origin(std::string_view url);
// server_origin: the announced origin URL once set. False while unset.
bool same_origin(const std::optional<std::string>& server_origin, std::string_view url);

inline constexpr const char* kMailtoFailed =
    "Could not open the email link. Set a default email app and try again.";
inline constexpr const char* kLinkFailed =
    "Could not open the link. Set a default browser or copy the link into your browser.";

// Hands a URL to the desktop's default handler; done(false) when that failed. done may run
// later, on another thread.
using OpenUrl = std::function<void(const std::string& url, std::function<void(bool ok)> done)>;
// Shows an error dialog without waiting for it.
using MessageSink = std::function<void(const std::string& text)>;

// Opens http, https and mailto URLs outside; ignores the program's own pages and every
// other scheme. On failure shows one of the two messages above, never the error itself.
void open_external_link(std::string_view url, const OpenUrl& open, const MessageSink& show);

// The navigation policy, asked for every navigation that leaves the current document (the
// main frame's, and a sub-frame's within its parent's origin; the window refuses sub-frames
// of other origins itself): true when the window may load url. A refused URL goes to
// open_external_link.
bool guard_navigation(std::string_view url, const std::optional<std::string>& server_origin,
                      const OpenUrl& open, const MessageSink& show);

// A load of the main frame has committed (never a sub-frame's, never a same-document
// navigation, never one that became a download): one within the server's origin clears
// notices_ready, since the page that loads must report that it shows notices again. url is
// the committed page's.
void note_main_frame_load(std::string_view url, const std::optional<std::string>& server_origin,
                          std::atomic<bool>& notices_ready);

// The new-window policy: the URL goes to open_external_link; always false.
bool deny_new_window(std::string_view url, const OpenUrl& open, const MessageSink& show);

}  // namespace corv::app
