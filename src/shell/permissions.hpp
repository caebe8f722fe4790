#pragma once
// Command permissions: manifests of permissions, capabilities granted at run time, and the
// check made before any invocation is decoded. Thread-safe; capabilities may be added from
// any thread.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/url.hpp"

namespace corv::shell {

struct Permission {
  std::string identifier;            // e.g. "allow-save-export" or "allow-minimize"
  std::vector<std::string> allow;    // command names this permission allows
  std::vector<std::string> deny;     // command names this permission denies
};

struct Manifest {
  std::string name;    // "__app-acl__" for the program's own; "core:window", "core:event" ...
  std::string prefix;  // prefix of its identifiers as capabilities name them: "" or "core:window:"
  std::vector<Permission> permissions;  // in key order
};

struct Capability {
  std::string identifier;
  std::string description;
  bool local = true;                      // pages of the program's own URI schemes
  std::vector<std::string> remote_urls;   // exact origins, e.g. "http://127.0.0.1:4820"
  std::vector<std::string> windows;       // window labels
  std::vector<std::string> permissions;   // full identifiers, e.g. "core:window:allow-close"
};

// Who made a call: the window's label and the origin of the frame that sent it, and
// whether that origin is one of the program's own URI schemes.
struct Caller {
  std::string window_label;
  corv::url::Origin origin;
  bool local_scheme = false;
};

class PermissionStore {
 public:
  explicit PermissionStore(std::vector<Manifest> manifests);
  // Fails (with the shell's own text) when a named permission is in no manifest.
  Expected<void, std::string> add_capability(Capability cap);
  // Allowed when a covering capability allows the command and none denies it.
  bool allows(const Caller& caller, std::string_view command) const;
  static std::string refusal_text(std::string_view command);  // "Command {} not allowed by ACL"

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace corv::shell
