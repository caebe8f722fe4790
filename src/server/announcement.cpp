/*
 * Reads single JSON lines in which a server reports its state, and turns a ready line into an
 * origin and a folder that can be compared as text. parse_ready_announcement returns nothing at
 * the first check that fails; serialize_url rebuilds the origin and canonicalize resolves the
 * folder, and either can still reject the line.
 */
#include "server/announcement.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/json.hpp"
#include "common/url.hpp"

namespace corv {
namespace {

// The URL in one fixed form, so that two announcements of the same origin compare equal
// as texts.
std::optional<std::string> serialize_url(std::string_view text) {
  auto url = corv::url::parse_url(text);
  if (!url) return std::nullopt;
  std::string out = url->scheme + "://" + url->host;
  if (url->port) out += ":" + std::to_string(*url->port);
  const std::string& rest = url->path_query_fragment;
  // A missing root slash is added, so a rest of "?x" becomes "/?x" and an empty one "/".
  if (rest.empty() || rest.front() != '/') out += '/';
  out += rest;
  return out;
}

const std::string* string_member(const json::Value& v, const char* name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  if (it == v.end() || !it->is_string()) return nullptr;
  // The pointer leads into v, so it is good only while that JSON value lives.
  return it->get_ptr<const std::string*>();
}

}  // namespace

CanonicalPath canonicalize(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  // errno is read at once, before another call can overwrite it.
  if (!resolved) return {std::nullopt, errno};
  std::string out(resolved);
  std::free(resolved);
  return {std::move(out), 0};
}

std::optional<ReadyAnnouncement> parse_ready_announcement(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed) return std::nullopt;
  const json::Value& v = *parsed;
  const std::string* state = string_member(v, "corvane");
  if (!state || *state != "ready") return std::nullopt;
  const std::string* origin = string_member(v, "origin");
  if (!origin) return std::nullopt;
  auto url = corv::url::parse_url(*origin);
  if (!url) return std::nullopt;
  const std::string* data = string_member(v, "data");
  if (!data || data->empty() || data->front() != '/') return std::nullopt;
  // c_str() would end at an embedded NUL, so stat would check a shorter path than the one
  // announced.
  if (data->find('\0') != std::string::npos) return std::nullopt;
  struct stat st {};
  // stat follows links, so a link to a directory passes too.
  if (::stat(data->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  auto canonical = canonicalize(*data);
  if (!canonical.path) return std::nullopt;
  if (url->scheme != "http" && url->scheme != "https") return std::nullopt;
  auto text = serialize_url(*origin);
  if (!text) return std::nullopt;
  return ReadyAnnouncement{std::move(*text), std::move(*canonical.path)};
}

bool is_copying_announcement(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed) return false;
  const std::string* state = string_member(*parsed, "corvane");
  return state && *state == "copying";
}

std::optional<uint16_t> url_port(std::string_view text) {
  auto url = corv::url::parse_url(text);
  if (!url) return std::nullopt;
  // An explicit port wins under any scheme; the defaults exist for http and https alone.
  if (url->port) return url->port;
  if (url->scheme == "http") return 80;
  if (url->scheme == "https") return 443;
  return std::nullopt;
}

}  // namespace corv
