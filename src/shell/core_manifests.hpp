#pragma once
// The shell's own permission manifests for its window and event operations. A capability
// names their permissions with the manifest's prefix, e.g. "core:window:allow-minimize".
#include <string>
#include <string_view>
#include <vector>

#include "shell/permissions.hpp"

namespace corv::shell {

// Built-in command names as a page invokes them.
inline constexpr std::string_view kWindowCommandPrefix = "plugin:window|";
inline constexpr std::string_view kEventCommandPrefix = "plugin:event|";
inline constexpr const char* kWindowCommands[] = {
    "start_dragging", "internal_toggle_maximize", "minimize",  "toggle_maximize",
    "close",          "is_maximized",             "set_theme", "set_title"};
inline constexpr const char* kEventCommands[] = {"emit", "listen", "unlisten"};

// "allow-" or "deny-" followed by the command name with every "_" replaced by "-".
std::string permission_identifier(bool allow, std::string_view command);

// One allow and one deny permission per command, in byte order of their identifiers.
// Each permission lists `command_prefix + command`.
Manifest command_manifest(std::string name, std::string prefix, std::string_view command_prefix,
                          const std::vector<std::string>& commands);

Manifest core_window_manifest();  // "core:window"
Manifest core_event_manifest();   // "core:event"
// Both, in key order ("core:event", "core:window").
std::vector<Manifest> core_manifests();

}  // namespace corv::shell
