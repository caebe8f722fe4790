/*
 * Decides whether a caller may run a command. The constructor indexes the manifests' permissions
 * by full identifier, add_capability resolves a capability against that index into a
 * self-contained Grant, and allows walks the grants. The index does not change after construction,
 * so it is read without the lock; the mutex guards the grant list, shared for checks and exclusive
 * for additions.
 */
#include "shell/permissions.hpp"

#include <set>
#include <shared_mutex>
#include <unordered_map>

namespace corv::shell {

namespace {

// A capability as it is checked: its cover and the commands its permissions name.
struct Grant {
  std::string identifier;
  bool local = true;
  std::vector<corv::url::Origin> remote;
  std::set<std::string, std::less<>> windows;
  std::set<std::string, std::less<>> allow;
  std::set<std::string, std::less<>> deny;

  bool covers(const Caller& caller) const {
    if (!windows.contains(caller.window_label)) return false;
    // A local caller is judged by the flag alone; the remote list is not consulted for it, even if
    // an origin there would match.
    if (caller.local_scheme) return local;
    for (const auto& o : remote)
      if (o.same_origin(caller.origin)) return true;
    return false;
  }
};

}  // namespace

struct PermissionStore::Impl {
  // Full identifier (manifest prefix + permission identifier) -> permission.
  std::unordered_map<std::string, Permission> permissions;
  mutable std::shared_mutex mutex;
  std::vector<Grant> grants;
};

// The key is prefix plus identifier, as "core:window:" + "allow-close"; on a duplicate key emplace
// keeps the first permission.
PermissionStore::PermissionStore(std::vector<Manifest> manifests)
    : impl_(std::make_shared<Impl>()) {
  for (auto& m : manifests)
    for (auto& p : m.permissions) impl_->permissions.emplace(m.prefix + p.identifier, p);
}

Expected<void, std::string> PermissionStore::add_capability(Capability cap) {
  Grant g;
  g.identifier = cap.identifier;
  g.local = cap.local;
  for (const auto& pattern : cap.remote_urls) {
    // A pattern is one origin, matched exactly: no globs, no path to be taken as a prefix.
    auto parsed = corv::url::parse_url(pattern);
    corv::url::Origin o = parsed ? parsed->origin() : corv::url::Origin{};
    bool bare = parsed && (parsed->path_query_fragment.empty() ||
                           parsed->path_query_fragment == "/");
    bool web = !o.opaque && (o.scheme == "http" || o.scheme == "https");
    if (!web || !bare || pattern.find('*') != std::string::npos)
      return unexpected("capability \"" + cap.identifier + "\": remote URL \"" + pattern +
                        "\" is not an http or https origin");
    g.remote.push_back(std::move(o));
  }
  g.windows.insert(cap.windows.begin(), cap.windows.end());
  for (const auto& id : cap.permissions) {
    auto it = impl_->permissions.find(id);
    if (it == impl_->permissions.end())
      return unexpected("capability \"" + cap.identifier + "\": unknown permission \"" + id +
                        "\"");
    g.allow.insert(it->second.allow.begin(), it->second.allow.end());
    g.deny.insert(it->second.deny.begin(), it->second.deny.end());
  }
  // The grant is complete before it is published, so a capability that fails above leaves nothing
  // behind.
  std::unique_lock lock(impl_->mutex);
  impl_->grants.push_back(std::move(g));
  return {};
}

bool PermissionStore::allows(const Caller& caller, std::string_view command) const {
  std::shared_lock lock(impl_->mutex);
  bool allowed = false;
  for (const auto& g : impl_->grants) {
    if (!g.covers(caller)) continue;
    // A deny in a covering grant wins whatever the order of grants, so an allow found earlier must
    // not end the loop. Without a covering grant the answer is false.
    if (g.deny.contains(command)) return false;
    allowed = allowed || g.allow.contains(command);
  }
  return allowed;
}

std::string PermissionStore::refusal_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace corv::shell
