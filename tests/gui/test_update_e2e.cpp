// Self-update of the real program: an installed old build finds the new one on a local HTTPS
// host, downloads its patch, stages it, and at exit replaces itself and starts the new build,
// whose window opens.
#include <gtest/gtest.h>
#include <signal.h>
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
      auto it = files_.find(rq.path);
      if (it == files_.end()) {
        rs.status = 404;
        return;
      }
      rs.set_content(it->second, "application/octet-stream");
    });
    bound_ = server_.bind_to_port("127.0.0.1", CORV_E2E_UPDATE_PORT);
    if (bound_) thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FixedPortHost() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool bound() const { return bound_; }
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
};

}  // namespace

TEST(UpdateEndToEnd, InstallWithRestartReplacesTheProgramAndTheNewWindowOpens) {
  const char* home = std::getenv("HOME");
  ASSERT_TRUE(home && *home == '/');
  std::string root = std::string(home) + "/update-e2e";
  std::string inst = root + "/inst", data = root + "/data", pub = root + "/pub";
  for (const auto& d : {inst, data, pub}) std::filesystem::create_directories(d);
  corv::testing::TestPki pki(pub);

  // The publisher's side, as the README describes it.
  std::string old_bytes = slurp(CORV_E2E_UPDATE_OLD), new_bytes = slurp(CORV_E2E_UPDATE_NEW);
  ASSERT_FALSE(old_bytes.empty());
  ASSERT_NE(old_bytes, new_bytes);
  std::string installed = inst + "/corvane-desktop";
  corv::testing::write_or_throw(installed, old_bytes);
  chmod(installed.c_str(), 0755);
  corv::testing::run_or_throw("zstd -q -f --patch-from=" + installed + " " + CORV_E2E_UPDATE_NEW + " -o " + pub +
                              "/patch.zst");
  std::string patch = slurp(pub + "/patch.zst");
  std::string new_sha = corv::hex_digest(new_bytes), patch_sha = corv::hex_digest(patch);
  std::string manifest = "{\"name\":\"" + kName + "\",\"timestamp\":2000,\"commit\":\"2222222\",\"size\":" +
                         std::to_string(new_bytes.size()) + ",\"sha256\":\"" + new_sha + "\",\"zstd\":[{\"from\":\"" +
                         corv::hex_digest(old_bytes) + "\",\"sha256\":\"" + patch_sha +
                         "\",\"size\":" + std::to_string(patch.size()) + "}]}";
  corv::testing::write_or_throw(pub + "/manifest.json", manifest);
  corv::testing::run_or_throw(std::string("openssl pkeyutl -sign -rawin -inkey ") + CORV_E2E_UPDATE_KEY + " -in " +
                              pub + "/manifest.json -out " + pub + "/manifest.sig");
  FixedPortHost host(pki, {{"/updates/" + kName + ".json", manifest},
                           {"/updates/" + corv::hex_digest(manifest) + "/" + kName + ".json.sig",
                            slurp(pub + "/manifest.sig")},
                           {"/updates/" + patch_sha + "/" + kName + ".zst", patch},
                           {"/updates/" + new_sha + "/" + kName, new_bytes}});
  ASSERT_TRUE(host.bound()) << "port " << CORV_E2E_UPDATE_PORT << " is taken";

  X11 x;
  ASSERT_TRUE(x.ok()) << "no display";
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Desktop old_app;
  ASSERT_TRUE(old_app.start(installed, {"--data=" + data, "--port", "0"},
                            {"CORV_DEMO_TEST=page-update", "SSL_CERT_FILE=" + pki.ca_pem, "SSL_CERT_DIR=",
                             "https_proxy=", "HTTPS_PROXY=", "all_proxy=", "ALL_PROXY="},
                            root + "/output.txt"));
  auto log = [&] { return slurp(data + "/logs/desktop.log"); };
  auto dump = [&] { return "--- log\n" + log() + "\n--- output\n" + slurp(root + "/output.txt"); };

  // The old program stages the patch, ends its loop with 0 and installs at exit.
  auto status = old_app.wait_exit(120s);
  ASSERT_TRUE(status) << "the old program did not end\n" << dump();
  EXPECT_EQ(*status, 0) << dump();
  EXPECT_EQ(slurp(installed), new_bytes) << dump();
  EXPECT_NE(log().find("Applying update. Recovery copy at " + inst + "/corvane-previous-"), std::string::npos)
      << dump();
  std::vector<std::string> seen = host.seen();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "/updates/" + patch_sha + "/" + kName + ".zst"), seen.end());
  EXPECT_EQ(std::find(seen.begin(), seen.end(), "/updates/" + new_sha + "/" + kName), seen.end())
      << "the full build was fetched: the patch failed\n" << dump();

  // The staging folder holds only the recovery copy.
  std::vector<std::string> folders;
  for (const auto& n : corv::testing::folder_entries(inst))
    if (n.rfind("corvane-previous-", 0) == 0) folders.push_back(n);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(corv::testing::folder_entries(inst + "/" + folders[0]), std::set<std::string>{"corvane-desktop"});
  EXPECT_EQ(slurp(inst + "/" + folders[0] + "/corvane-desktop"), old_bytes);

  // The new build starts (another process id in the log) and its window opens.
  std::regex line_pid(R"(\[(\d+)\] startup navigated)");
  pid_t new_pid = 0;
  ASSERT_TRUE(eventually([&] {
    std::string text = log();
    for (std::sregex_iterator it(text.begin(), text.end(), line_pid), end; it != end; ++it) {
      pid_t pid = static_cast<pid_t>(std::stol((*it)[1]));
      if (pid != old_app.pid() && kill(pid, 0) == 0) new_pid = pid;
    }
    return new_pid != 0;
  }, 90s)) << "the new build did not navigate\n" << dump();
  EXPECT_TRUE(eventually([&] { return !x.windows(new_pid, "Corvane").empty(); }, 30s)) << dump();

  // It has no update left to offer; then it is closed.
  EXPECT_TRUE(eventually([&] { return slurp(root + "/output.txt").find("check_update -> null") != std::string::npos; },
                         30s))
      << dump();
  kill(new_pid, SIGTERM);
  EXPECT_TRUE(eventually([&] { return kill(new_pid, 0) != 0; }, 30s));
}
