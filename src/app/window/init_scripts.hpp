#pragma once
// The two scripts every page of the main window gets before its own scripts, main frame
// only, in this order: the link script, then the frozen __CORV_DESKTOP__.
#include <optional>
#include <string>
#include <string_view>

#include "app/window/theme.hpp"

namespace corv::app {

// Sends clicks on links to other origins through a plain location change, so the
// navigation policy hands them to the desktop even when they ask for a new window.
std::string_view link_script();

// window.__CORV_DESKTOP__ = Object.freeze({ platform: "linux", commit: ..., theme: "..." });
// commit is written as a JSON string, or null without a build identity.
std::string desktop_info_script(const std::optional<std::string>& commit,
                                ThemePreference preference);

}  // namespace corv::app
