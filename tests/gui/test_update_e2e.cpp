// Self-update of the real program: an installed old build finds the new one on a local HTTPS
// host, downloads its patch, stages it, and at exit replaces itself and starts the new build,
// whose window opens.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>

// httplib before Xlib, whose macros (Success) clash with its names.
#include "updates/update_host.hpp"
#include "support/desktop_process.hpp"
#include "support/files.hpp"
#include "support/x11_windows.hpp"

using namespace corv::test;
using namespace std::chrono_literals;

namespace {

const std::string kName = "corvane-desktop-linux-x64";

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Files served over HTTPS on the port the test builds were made for.
class FixedPortHost {
 public:
  FixedPortHost(const corv::testing::TestPki& pki, std::map<std::string, std::string> files)
      : files_(std::move(files)), server_(pki.leaf_pem.c_str(), pki.leaf_key.c_str()) {
    server_.Get(".*", [this](const httplib::Request& rq, httplib::Response& rs) {
      {
        std::lock_guard lk(mu_);
        seen_.push_back(rq.path);
      }
      std::string body;
      {
        std::lock_guard lk(mu_);
        auto it = files_.find(rq.path);
        if (it == files_.end()) {
          rs.status = 404;
          return;
        }
        body = it->second;
      }
      rs.set_content(body, "application/octet-stream");
      std::lock_guard lk(mu_);
      if (rq.path == withdraw_after_) files_.clear();
    });
    // Without SO_REUSEPORT, so that a second listener on the port is refused instead of
    // sharing its connections.
    server_.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    bound_ = server_.bind_to_port("127.0.0.1", CORV_E2E_UPDATE_PORT);
    if (bound_) thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FixedPortHost() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool bound() const { return bound_; }
  // Once path has been served, nothing more is offered.
  void withdraw_after(const std::string& path) {
    std::lock_guard lk(mu_);
    withdraw_after_ = path;
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  std::map<std::string, std::string> files_;
  httplib::SSLServer server_;
  bool bound_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::string withdraw_after_;
};

// An installed old build, its data folder, and the update host offering next_build (with a
// zstd patch when asked).
struct UpdateScene {
  // The test builds share one port: one scene at a time on this machine, across test runs.
  struct PortLock {
    int fd = ::open("/tmp/corvane-update-e2e.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    PortLock() {
      if (fd >= 0) (void)flock(fd, LOCK_EX);
    }
    ~PortLock() {
      if (fd >= 0) ::close(fd);
    }
  } port_lock;
  std::string root, inst, data, pub, installed;
  std::string old_bytes, new_bytes, new_sha, patch_sha;
  std::unique_ptr<corv::testing::TestPki> pki;
  std::unique_ptr<FixedPortHost> host;
  X11 x;
  Desktop old_app;

  UpdateScene(const std::string& next_build, bool with_patch) {
    const char* home = std::getenv("HOME");
    EXPECT_TRUE(home && *home == '/');
    std::string tmpl = std::string(home ? home : "/tmp") + "/update-e2e-XXXXXX";
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    inst = root + "/inst";
    data = root + "/data";
    pub = root + "/pub";
    for (const auto& d : {inst, data, pub}) std::filesystem::create_directories(d);
    pki = std::make_unique<corv::testing::TestPki>(pub);
    old_bytes = slurp(CORV_E2E_UPDATE_OLD);
    new_bytes = next_build;
    installed = inst + "/corvane-desktop";
    corv::testing::write_or_throw(installed, old_bytes);
    chmod(installed.c_str(), 0755);
    new_sha = corv::hex_digest(new_bytes);
    std::map<std::string, std::string> files{{"/updates/" + new_sha + "/" + kName, new_bytes}};
    std::string patches;
    if (with_patch) {
      // The publisher's side, as the README describes it.
      corv::testing::write_or_throw(pub + "/new", new_bytes);
      corv::testing::run_or_throw("zstd -q -f --patch-from=" + installed + " " + pub + "/new -o " + pub + "/patch.zst");
      std::string patch = slurp(pub + "/patch.zst");
      patch_sha = corv::hex_digest(patch);
      files["/updates/" + patch_sha + "/" + kName + ".zst"] = patch;
      patches = ",\"zstd\":[{\"from\":\"" + corv::hex_digest(old_bytes) + "\",\"sha256\":\"" + patch_sha +
                "\",\"size\":" + std::to_string(patch.size()) + "}]";
    }
    std::string manifest = "{\"name\":\"" + kName + "\",\"timestamp\":2000,\"commit\":\"2222222\",\"size\":" +
                           std::to_string(new_bytes.size()) + ",\"sha256\":\"" + new_sha + "\"" + patches + "}";
    corv::testing::write_or_throw(pub + "/manifest.json", manifest);
    corv::testing::run_or_throw(std::string("openssl pkeyutl -sign -rawin -inkey ") + CORV_E2E_UPDATE_KEY + " -in " +
                                pub + "/manifest.json -out " + pub + "/manifest.sig");
    files["/updates/" + kName + ".json"] = manifest;
    files["/updates/" + corv::hex_digest(manifest) + "/" + kName + ".json.sig"] = slurp(pub + "/manifest.sig");
    host = std::make_unique<FixedPortHost>(*pki, std::move(files));
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  bool start() {
    return old_app.start(installed, {"--data=" + data, "--port", "0"},
                         {"CORV_DEMO_TEST=page-update", "SSL_CERT_FILE=" + pki->ca_pem, "SSL_CERT_DIR=",
                          "https_proxy=", "HTTPS_PROXY=", "all_proxy=", "ALL_PROXY="},
                         root + "/output.txt");
  }
  std::string log() const { return slurp(data + "/logs/desktop.log"); }
  std::string output() const { return slurp(root + "/output.txt"); }
  std::string dump() const { return "--- log\n" + log() + "\n--- output\n" + output(); }
  std::vector<std::string> staging_folders() const {
    std::vector<std::string> out;
    for (const auto& n : corv::testing::folder_entries(inst))
      if (n.rfind("corvane-previous-", 0) == 0) out.push_back(n);
    return out;
  }
  // The program the old one started: another process that reached its page.
  pid_t wait_for_relaunch() {
    std::regex line_pid(R"(\[(\d+)\] startup navigated)");
    pid_t found = 0;
    eventually([&] {
      std::string text = log();
      for (std::sregex_iterator it(text.begin(), text.end(), line_pid), end; it != end; ++it) {
        pid_t pid = static_cast<pid_t>(std::stol((*it)[1]));
        if (pid != old_app.pid() && kill(pid, 0) == 0) found = pid;
      }
      return found != 0;
    }, 90s);
    return found;
  }
  static void end(pid_t pid) {
    kill(pid, SIGTERM);
    eventually([&] { return kill(pid, 0) != 0; }, 30s);
  }
};

}  // namespace

TEST(UpdateEndToEnd, InstallWithRestartReplacesTheProgramAndTheNewWindowOpens) {
  UpdateScene scene(slurp(CORV_E2E_UPDATE_NEW), true);
  ASSERT_NE(scene.old_bytes, scene.new_bytes);
  ASSERT_TRUE(scene.host->bound()) << "port " << CORV_E2E_UPDATE_PORT << " is taken";
  ASSERT_TRUE(scene.x.ok()) << "no display";
  ASSERT_TRUE(scene.start());

  // The old program stages the patch, ends its loop with 0 and installs at exit.
  auto status = scene.old_app.wait_exit(120s);
  ASSERT_TRUE(status) << "the old program did not end\n" << scene.dump();
  EXPECT_EQ(*status, 0) << scene.dump();
  EXPECT_EQ(slurp(scene.installed), scene.new_bytes) << scene.dump();
  EXPECT_NE(scene.log().find("Applying update. Recovery copy at " + scene.inst + "/corvane-previous-"),
            std::string::npos)
      << scene.dump();
  std::vector<std::string> seen = scene.host->seen();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "/updates/" + scene.patch_sha + "/" + kName + ".zst"), seen.end());
  EXPECT_EQ(std::find(seen.begin(), seen.end(), "/updates/" + scene.new_sha + "/" + kName), seen.end())
      << "the full build was fetched: the patch failed\n" << scene.dump();

  // The staging folder holds only the recovery copy.
  auto folders = scene.staging_folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(corv::testing::folder_entries(scene.inst + "/" + folders[0]), std::set<std::string>{"corvane-desktop"});
  EXPECT_EQ(slurp(scene.inst + "/" + folders[0] + "/corvane-desktop"), scene.old_bytes);

  // The new build starts and its window opens; it has nothing newer to offer.
  pid_t next = scene.wait_for_relaunch();
  ASSERT_NE(next, 0) << "the new build did not navigate\n" << scene.dump();
  EXPECT_TRUE(eventually([&] { return !scene.x.windows(next, "Corvane").empty(); }, 30s)) << scene.dump();
  EXPECT_TRUE(eventually([&] { return scene.output().find("check_update -> null") != std::string::npos; }, 30s))
      << scene.dump();
  UpdateScene::end(next);
}

TEST(UpdateEndToEnd, ANewBuildThatCannotStartIsRolledBackAndTheOldOneStarts) {
  // A verified download that the kernel refuses to run.
  std::string junk(1 << 20, '\0');
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 2654435761u) >> 13);
  UpdateScene scene(junk, false);
  ASSERT_TRUE(scene.host->bound()) << "port " << CORV_E2E_UPDATE_PORT << " is taken";
  ASSERT_TRUE(scene.x.ok()) << "no display";
  // The restored version finds nothing to install again.
  scene.host->withdraw_after("/updates/" + scene.new_sha + "/" + kName);
  ASSERT_TRUE(scene.start());

  auto status = scene.old_app.wait_exit(120s);
  ASSERT_TRUE(status) << "the old program did not end\n" << scene.dump();
  EXPECT_EQ(*status, 0) << scene.dump();

  std::string failure = "Could not apply desktop update: Exec format error (os error 8) The verified previous "
                        "version is at " + scene.installed + ".";
  EXPECT_NE(scene.log().find(failure), std::string::npos) << scene.dump();
  EXPECT_NE(scene.output().find(failure + "\n"), std::string::npos) << scene.dump();
  EXPECT_EQ(slurp(scene.installed), scene.old_bytes) << scene.dump();

  // The old version runs again, cleans up the unfinished attempt and says so.
  pid_t again = scene.wait_for_relaunch();
  ASSERT_NE(again, 0) << "the old build did not start again\n" << scene.dump();
  EXPECT_TRUE(eventually([&] { return !scene.x.windows(again, "Corvane").empty(); }, 30s)) << scene.dump();
  EXPECT_TRUE(eventually([&] { return !scene.x.windows(again, "Desktop update interrupted").empty(); }, 30s))
      << scene.dump();
  EXPECT_TRUE(scene.staging_folders().empty()) << scene.dump();
  UpdateScene::end(again);
}
