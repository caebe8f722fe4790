#pragma once
// Fakes for the update tests: an update host in memory, an installed executable with a
// release for it (full build and a patch made by the zstd program), and log messages.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "app/updates/cleanup.hpp"
#include "app/updates/download.hpp"
#include "common/sha256.hpp"
#include "data/log_testing.hpp"
#include "support/log_lines.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace corv::testing::updates {

using namespace corv::app::updates;
using corv::testing::log_messages;

constexpr const char* kName = "corvane-desktop-linux-x64";

// One resource of the fake update host.
struct Resource {
  std::string body;
  std::optional<std::string> open_error = {};  // the request fails with this text
  std::optional<size_t> fail_after = {};       // a read at or past this offset fails
  std::string fail_text = "Timeout was reached";
};

// The update host as the staging code sees it: bodies read in pieces of at most 8 KiB.
struct FakeHost {
  std::map<std::string, Resource> resources;  // by path below {origin}/updates/
  std::vector<std::string> requested;
  std::function<void(const std::string& path, size_t offset)> on_read;  // before each read
};

class FakeBody final : public UpdateBody {
 public:
  FakeBody(std::shared_ptr<FakeHost> host, std::string path) : host_(std::move(host)), path_(std::move(path)) {}
  std::optional<uint64_t> content_length() const override { return host_->resources.at(path_).body.size(); }
  Expected<size_t, std::string> read(char* buf, size_t len) override {
    if (host_->on_read) host_->on_read(path_, pos_);
    const Resource& r = host_->resources.at(path_);
    if (r.fail_after && pos_ >= *r.fail_after) return unexpected(r.fail_text);
    size_t n = std::min({len, r.body.size() - pos_, size_t{8192}});
    std::copy_n(r.body.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }

 private:
  std::shared_ptr<FakeHost> host_;
  std::string path_;
  size_t pos_ = 0;
};

inline std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// A new build close to the old one, so that a patch is small.
inline std::string changed_build(const std::string& old) {
  std::string s = old;
  for (size_t i = 1000; i < s.size(); i += 9973) s[i] = static_cast<char>(s[i] ^ 0x5a);
  s.insert(s.size() / 2, random_bytes(3000, 99));
  return s;
}

// A patch made by the zstd program, as the publisher makes it.
inline std::string zstd_patch(const TempDir& t, const std::string& old_bytes, const std::string& new_bytes) {
  std::string o = t.write("patch-old", old_bytes), n = t.write("patch-new", new_bytes), p = t / "patch.zst";
  std::string cmd = "zstd -q -f --patch-from='" + o + "' '" + n + "' -o '" + p + "' 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::string out = read_file(p);
  ::unlink(o.c_str());
  ::unlink(n.c_str());
  ::unlink(p.c_str());
  return out;
}

struct Progress {
  uint64_t received, total;
  bool operator==(const Progress& o) const { return received == o.received && total == o.total; }
};
inline std::ostream& operator<<(std::ostream& os, const Progress& p) { return os << p.received << "/" << p.total; }

// An installed executable with a release for it: full build and (when asked) a patch.
struct Fixture {
  TempDir t;
  std::string app_dir = t.mkdir("bin");
  std::string installed;
  std::string old_bytes = random_bytes(300000, 1);
  std::string new_bytes = changed_build(old_bytes);
  std::string patch;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::atomic<uint32_t> active{7};
  std::vector<Progress> progress;
  TransferContext ctx;

  explicit Fixture(const std::string& exe_name = "app", bool with_patch = true) {
    installed = t.write("bin/" + exe_name, old_bytes, 0751);
    ctx.transfer = 7;
    ctx.active = &active;
    ctx.build.origin = "https://updates.example";
    ctx.build.name = kName;
    ctx.release.name = kName;
    ctx.release.commit = "abcdef1";
    ctx.release.size = new_bytes.size();
    ctx.release.sha256 = hex_digest(new_bytes);
    ctx.progress = [this](uint64_t r, uint64_t total) { progress.push_back({r, total}); };
    ctx.open = [this](const std::string& url) -> Expected<std::unique_ptr<UpdateBody>, std::string> {
      std::string prefix = "https://updates.example/updates/";
      EXPECT_EQ(url.rfind(prefix, 0), 0u) << url;
      std::string path = url.substr(prefix.size());
      host->requested.push_back(path);
      auto it = host->resources.find(path);
      if (it == host->resources.end()) return unexpected(std::string("Update server returned 404"));
      if (it->second.open_error) return unexpected(*it->second.open_error);
      return std::unique_ptr<UpdateBody>(std::make_unique<FakeBody>(host, path));
    };
    host->resources[full_path()] = Resource{new_bytes};
    if (with_patch) {
      patch = zstd_patch(t, old_bytes, new_bytes);
      ctx.release.zstd.push_back(Patch{hex_digest(old_bytes), hex_digest(patch), patch.size()});
      host->resources[patch_path()] = Resource{patch};
    }
  }
  std::string full_path() const { return ctx.release.sha256 + "/" + kName; }
  std::string patch_path() const { return hex_digest(patch) + "/" + kName + ".zst"; }

  std::vector<std::string> staging_folders() const {
    std::vector<std::string> out;
    for (const auto& e : corv::testing::split_on(listing(app_dir), '\n'))
      if (e.rfind(kStagingPrefix, 0) == 0) out.push_back(e);
    return out;
  }
  static std::string listing(const std::string& dir) {
    std::string cmd = "ls -A '" + dir + "' | sort";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    return out;
  }
};

// Whether another process could take the folder's lock now.
inline bool other_process_can_lock(const std::string& folder) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}


}  // namespace corv::testing::updates
