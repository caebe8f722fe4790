/*
 * Decides which URLs the main window loads and sends the refused ones to open_external_link, which
 * hands web and mail links to the caller's opener. The announced server origin switches the
 * policy: while it is unset the program's own pages pass, and afterwards only the server's origin
 * does. Origin, opener and message sink come in as arguments.
 */
#include "app/navigation.hpp"

namespace corv::app {

const corv::url::ParsedUrl& app_url() {
  // Allocated once and never deleted, so the reference stays valid even while static objects are
  // destroyed at exit.
  static const corv::url::ParsedUrl* u = new corv::url::ParsedUrl(*corv::url::parse_url(kAppUrl));
  return *u;
}

bool is_app_origin(const corv::url::ParsedUrl& url) {
  return url.scheme == "corv" && url.host == app_url().host;
}

bool is_app_origin(std::string_view url) {
  auto parsed = corv::url::parse_url(url);
  return parsed && is_app_origin(*parsed);
}

bool same_origin(const std::optional<std::string>& server_origin, std::string_view url) {
  if (!server_origin) return false;
  return corv::url::origin_of(*server_origin).same_origin(corv::url::origin_of(url));
}

void open_external_link(std::string_view url, const OpenUrl& open, const MessageSink& show) {
  auto parsed = corv::url::parse_url(url);
  if (!parsed || is_app_origin(*parsed)) return;
  const auto& scheme = parsed->scheme;
  if (scheme != "mailto" && scheme != "https" && scheme != "http") return;
  const char* message = scheme == "mailto" ? kMailtoFailed : kLinkFailed;
  // The callback may run after this function has returned, so show is copied; message points at a
  // constant.
  open(std::string(url), [show, message](bool ok) {
    if (!ok) show(message);
  });
}

bool guard_navigation(std::string_view url, const std::optional<std::string>& server_origin,
                      const OpenUrl& open, const MessageSink& show) {
  if (!server_origin) {
    if (is_app_origin(url)) return true;
  } else if (same_origin(server_origin, url)) {
    return true;
  }
  open_external_link(url, open, show);
  return false;
}

void note_main_frame_load(std::string_view url, const std::optional<std::string>& server_origin,
                          std::atomic<bool>& notices_ready) {
  if (same_origin(server_origin, url)) notices_ready.store(false);
}

bool deny_new_window(std::string_view url, const OpenUrl& open, const MessageSink& show) {
  open_external_link(url, open, show);
  return false;
}

}  // namespace corv::app
