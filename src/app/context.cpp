/*
 * Assembles the shell::Context from the fixed identity, the parsed version, the manifests and the
 * icon. create_context passes the builder to create_context_with, which runs it on a thread of its
 * own and waits for the result. Inside the builder errors travel as text; only the joining side
 * turns them into a line on standard error and the end of the process.
 */
#include "app/context.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>

#include "app/acl.hpp"
#include "common/thread.hpp"
#include "shell/core_manifests.hpp"

namespace corv::app {
namespace {

// Accepts "0" but not "01" or an empty part.
std::optional<uint64_t> number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    // The bound is tested before multiplying, so v * 10 plus a digit cannot wrap. It is slightly
    // strict: the six highest 64-bit values are refused as well.
    if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  return v;
}

[[noreturn]] void fail(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  // Other threads (the server preparation) are running: end without tearing anything down.
  _exit(kContextFailureStatus);
}

}  // namespace

Expected<shell::Version, std::string> parse_version(std::string_view text) {
  shell::Version v;
  std::string_view core = text;
  // The build part is cut off before the search for a dash because it may contain one:
  // "1.2.3-rc.1+a-b" gives build "a-b", pre "rc.1" and core "1.2.3".
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (v.build.empty()) return unexpected("invalid version \"" + std::string(text) + "\"");
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (v.pre.empty()) return unexpected("invalid version \"" + std::string(text) + "\"");
  }
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = i < 2 ? core.find('.') : core.size();
    if (dot == std::string_view::npos) return unexpected("invalid version \"" + std::string(text) + "\"");
    auto n = number(core.substr(0, dot));
    if (!n) return unexpected("invalid version \"" + std::string(text) + "\"");
    *parts[i] = *n;
    core = i < 2 ? core.substr(dot + 1) : std::string_view{};
  }
  return v;
}

Expected<shell::Context, std::string> generate_context(AssetTable assets) {
  shell::Context c;
  c.product_name = kProductName;
  c.identifier = kAppIdentifier;
  for (const char* f : kIconFiles) c.icon_files.push_back(f);
  auto version = parse_version(kVersionText);
  if (!version) return unexpected(version.error());
  c.version = std::move(*version);
  c.description = kDescription;
  c.package_name = kPackageName;
  c.authors = kAuthors;
  auto acl = app_acl_manifest();
  if (!acl) return unexpected(acl.error());
  // The program's own manifest goes in ahead of the core ones.
  c.manifests.push_back(std::move(*acl));
  for (auto& m : shell::core_manifests()) c.manifests.push_back(std::move(m));
  c.assets = std::move(assets);
  c.icon_width = kAppIconWidth;
  c.icon_height = kAppIconHeight;
  // sizeof gives the full byte count because the header declares the array with its bound: 32 x 32
  // pixels of 4 bytes are 4096.
  c.icon_rgba.assign(kAppIconRgba, kAppIconRgba + sizeof kAppIconRgba);
  return c;
}

Expected<shell::Context, std::string> generate_context_on_thread(AssetTable assets) {
  return generate_context(std::move(assets));
}

shell::Context create_context_with(std::function<Expected<shell::Context, std::string>()> build) {
  auto thread = spawn_thread(
      [build = std::move(build)] {
        // Linux allows thread names of at most 15 characters; a longer one would not be set.
        pthread_setname_np(pthread_self(), "corv-context");
        return build();
      },
                             ThreadOptions{kContextStackSize});
  if (!thread) fail(kNoContextThread);
  auto joined = thread->join();
  // Two results are nested here: the outer one tells whether the join succeeded, the inner one
  // whether the builder did. fail does not return, so the final dereference is reached only when
  // both hold.
  if (!joined) fail("creating the generated application context failed fatally: " + joined.error());
  if (!*joined) fail("creating the application context failed: " + joined->error());
  return std::move(**joined);
}

shell::Context create_context() {
  return create_context_with([] { return generate_context_on_thread(AssetTable{}); });
}

}  // namespace corv::app
