#pragma once
// The program's own permission manifest "__app-acl__": one allow and one deny permission per
// command of the page. Its one source is acl/app-acl.json, embedded by the build.
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "shell/permissions.hpp"

namespace corv::app {

inline constexpr const char* kAppAclName = "__app-acl__";

// The embedded manifest; its identifiers have no prefix.
Expected<shell::Manifest, std::string> app_acl_manifest();
// Reads a manifest of that form: {"name", "permissions": [{"identifier", "commands":
// {"allow": [...], "deny": [...]}}]}; permissions come out in byte order of the identifier.
Expected<shell::Manifest, std::string> parse_acl_manifest(std::string_view text);

}  // namespace corv::app
