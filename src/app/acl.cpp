/*
 * Turns the embedded JSON text into a shell::Manifest and turns away anything that departs from
 * the exact shape. app_acl_manifest hands kAppAclJson to parse_acl_manifest, which checks the key
 * set of an object before reading from it, collects the command names as text and sorts the
 * permissions last. The first problem found ends the parse with an error text, so a caller gets a
 * complete manifest or none.
 */
#include "app/acl.hpp"

#include <algorithm>
#include <set>

#include "common/json.hpp"

namespace corv::app {

extern const char kAppAclJson[];

namespace {

// Equal sizes plus the presence of each listed key rule out extra keys, provided the list itself
// has no repeats: an object with "name", "permissions" and "x" has size 3 against 2 and fails.
bool only_keys(const json::Value& v, std::initializer_list<const char*> keys) {
  if (!v.is_object() || v.size() != keys.size()) return false;
  for (const char* k : keys)
    if (!v.contains(k)) return false;
  return true;
}

// An empty array is a valid, empty list; a single element that is not text fails the whole list.
Expected<std::vector<std::string>, std::string> names(const json::Value& v) {
  if (!v.is_array()) return unexpected(std::string("a command list is not an array"));
  std::vector<std::string> out;
  for (const auto& n : v) {
    if (!n.is_string()) return unexpected(std::string("a command name is not text"));
    out.push_back(n.get<std::string>());
  }
  return out;
}

}  // namespace

Expected<shell::Manifest, std::string> parse_acl_manifest(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return unexpected("permission manifest: " + doc.error().to_string());
  const json::Value& v = *doc;
  // The key check has to come first: the lookups to its right run only once both keys are known to
  // exist.
  if (!only_keys(v, {"name", "permissions"}) || !v["name"].is_string() ||
      !v["permissions"].is_array())
    return unexpected(std::string("permission manifest: expected a name and permissions"));
  shell::Manifest m{v["name"].get<std::string>(), "", {}};
  std::set<std::string> seen;
  for (const auto& p : v["permissions"]) {
    if (!only_keys(p, {"identifier", "commands"}) || !p["identifier"].is_string() ||
        !only_keys(p["commands"], {"allow", "deny"}))
      return unexpected("permission manifest " + m.name + ": malformed permission");
    shell::Permission perm;
    perm.identifier = p["identifier"].get<std::string>();
    // insert reports false for an identifier already in the set, so a repeated permission is an
    // error and not a silent merge.
    if (!seen.insert(perm.identifier).second)
      return unexpected("permission manifest " + m.name + ": " + perm.identifier + " twice");
    // Both lists are read before either is checked; when both are bad, the text about allow is the
    // one returned.
    auto allow = names(p["commands"]["allow"]);
    auto deny = names(p["commands"]["deny"]);
    if (!allow) return unexpected("permission manifest " + m.name + ": " + allow.error());
    if (!deny) return unexpected("permission manifest " + m.name + ": " + deny.error());
    perm.allow = std::move(*allow);
    perm.deny = std::move(*deny);
    m.permissions.push_back(std::move(perm));
  }
  // Identifiers are unique by now, so no two compare equal and the result does not depend on their
  // order in the JSON.
  std::sort(m.permissions.begin(), m.permissions.end(),
            [](const auto& a, const auto& b) { return a.identifier < b.identifier; });
  return m;
}

Expected<shell::Manifest, std::string> app_acl_manifest() { return parse_acl_manifest(kAppAclJson); }

}  // namespace corv::app
