/*
 * Turns the header's command tables into permission manifests. Each command yields an allow and a
 * deny permission; the identifier swaps "_" for "-", while the listed command keeps its
 * underscores behind the prefix, so "set_title" gives "allow-set-title" for
 * "plugin:window|set_title".
 */
#include "shell/core_manifests.hpp"

#include <algorithm>

namespace corv::shell {

std::string permission_identifier(bool allow, std::string_view command) {
  std::string id = allow ? "allow-" : "deny-";
  for (char c : command) id.push_back(c == '_' ? '-' : c);
  return id;
}

Manifest command_manifest(std::string name, std::string prefix, std::string_view command_prefix,
                          const std::vector<std::string>& commands) {
  Manifest m{std::move(name), std::move(prefix), {}};
  for (bool allow : {true, false}) {
    for (const auto& command : commands) {
      Permission p;
      p.identifier = permission_identifier(allow, command);
      std::string full = std::string(command_prefix) + command;
      (allow ? p.allow : p.deny).push_back(std::move(full));
      m.permissions.push_back(std::move(p));
    }
  }
  // The loops append all allow entries in table order, then all deny entries, so sorting is what
  // gives identifier order. Names that collapse to one identifier, such as "a_b" and "a-b", keep
  // their input order.
  std::stable_sort(m.permissions.begin(), m.permissions.end(),
                   [](const Permission& a, const Permission& b) { return a.identifier < b.identifier; });
  return m;
}

Manifest core_window_manifest() {
  return command_manifest("core:window", "core:window:", kWindowCommandPrefix,
                          {std::begin(kWindowCommands), std::end(kWindowCommands)});
}

Manifest core_event_manifest() {
  return command_manifest("core:event", "core:event:", kEventCommandPrefix,
                          {std::begin(kEventCommands), std::end(kEventCommands)});
}

std::vector<Manifest> core_manifests() { return {core_event_manifest(), core_window_manifest()}; }

}  // namespace corv::shell
