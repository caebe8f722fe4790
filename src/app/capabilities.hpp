#pragma once
// The two grants the program adds at run time, both for the window "main": "placeholder" for
// its own pages and "app-bar" for the server's origin.
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "shell/permissions.hpp"

namespace corv::app {

inline constexpr const char* kMainWindowLabel = "main";

inline constexpr const char* kPlaceholderPermissions[] = {
    "core:window:allow-start-dragging", "core:window:allow-internal-toggle-maximize",
    "core:window:allow-minimize",       "core:window:allow-toggle-maximize",
    "core:window:allow-close",          "core:window:allow-is-maximized",
    "core:event:allow-emit"};

inline constexpr const char* kAppBarPermissions[] = {
    "core:window:allow-start-dragging",
    "core:window:allow-internal-toggle-maximize",
    "core:window:allow-minimize",
    "core:window:allow-toggle-maximize",
    "core:window:allow-close",
    "core:window:allow-is-maximized",
    "core:window:allow-set-theme",
    "core:window:allow-set-title",
    "core:event:allow-emit",
    "core:event:allow-listen",
    "core:event:allow-unlisten",
    "allow-save-export",
    "allow-save-component",
    "allow-read-dropped-file",
    "allow-next-project-file",
    "allow-get-slicer",
    "allow-choose-slicer",
    "allow-open-in-slicer",
    "allow-check-update",
    "allow-reserve-update",
    "allow-install-update",
    "allow-cancel-update"};

// Description empty, local, no remote patterns, windows or permissions.
shell::Capability new_capability(std::string identifier);
// Adds the window label "main".
shell::Capability grant_main_window(shell::Capability cap);

shell::Capability placeholder_capability();
// For the server's announced origin URL; fails when that URL has no http or https origin.
Expected<shell::Capability, std::string> app_bar_capability(std::string_view server_url);

// The ASCII serialization of the URL's origin: "scheme://host[:port]", the port only when it
// is not the scheme's default. Fails for a URL whose origin is opaque.
Expected<std::string, std::string> origin_text(std::string_view url);

}  // namespace corv::app
