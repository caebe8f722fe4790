/*
 * Builds the two run-time grants from an empty capability by adding the window label, the
 * permission table and, for the app bar, the server's origin. If no usable origin can be derived,
 * no app-bar capability is returned.
 */
#include "app/capabilities.hpp"

#include "common/url.hpp"

namespace corv::app {

shell::Capability new_capability(std::string identifier) {
  shell::Capability c;
  c.identifier = std::move(identifier);
  c.local = true;
  return c;
}

shell::Capability grant_main_window(shell::Capability cap) {
  cap.windows.push_back(kMainWindowLabel);
  return cap;
}

shell::Capability placeholder_capability() {
  auto c = grant_main_window(new_capability("placeholder"));
  for (const char* p : kPlaceholderPermissions) c.permissions.push_back(p);
  return c;
}

Expected<std::string, std::string> origin_text(std::string_view url) {
  corv::url::Origin o = corv::url::origin_of(url);
  // An http URL without an opaque origin passes; a "file:" URL fails on its scheme.
  if (o.opaque || (o.scheme != "http" && o.scheme != "https"))
    return unexpected("\"" + std::string(url) + "\" has no http or https origin");
  return o.serialize();
}

Expected<shell::Capability, std::string> app_bar_capability(std::string_view server_url) {
  auto c = new_capability("app-bar");
  // Clears the default from new_capability, so this grant names the remote origin and is not
  // local.
  c.local = false;
  auto origin = origin_text(server_url);
  if (!origin) return unexpected(origin.error());
  c.remote_urls.push_back(std::move(*origin));
  c = grant_main_window(std::move(c));
  for (const char* p : kAppBarPermissions) c.permissions.push_back(p);
  return c;
}

}  // namespace corv::app
