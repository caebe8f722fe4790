// The real program with a real slicer: the demo page chooses a slicer for a printer, the
// native chooser is answered by typing as a person does, and the 3MF export opens in
// PrusaSlicer. Killing the slicer brings its failure notice to the page.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <vector>

#include "common/sha256.hpp"
#include "support/desktop_process.hpp"
#include "support/x11_windows.hpp"

using namespace corv::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSlicer = "/usr/bin/prusa-slicer";
constexpr const char* kChooserTitle = "Choose a trusted slicer application to run for this printer";

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Children of parent whose exe is program, with their argument lists.
std::vector<std::pair<pid_t, std::vector<std::string>>> children_running(pid_t parent, const std::string& program) {
  std::vector<std::pair<pid_t, std::vector<std::string>>> out;
  DIR* d = opendir("/proc");
  while (dirent* e = d ? readdir(d) : nullptr) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string base = "/proc/" + std::string(e->d_name);
    std::string stat = slurp(base + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    char state = stat[close + 2];
    pid_t ppid = std::atoi(stat.c_str() + close + 4);
    if (ppid != parent || state == 'Z') continue;
    char exe[4096] = {0};
    ssize_t n = readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0 || std::string(exe, static_cast<size_t>(n)) != program) continue;
    std::string cmdline = slurp(base + "/cmdline");
    // Inside execve the new program shows in exe a moment before its arguments are in place.
    if (cmdline.empty()) continue;
    std::vector<std::string> args;
    for (size_t at = 0; at < cmdline.size();) {
      size_t end = cmdline.find('\0', at);
      if (end == std::string::npos) end = cmdline.size();
      args.push_back(cmdline.substr(at, end - at));
      at = end + 1;
    }
    out.emplace_back(pid, args);
  }
  if (d) closedir(d);
  return out;
}

// The slicer outlives the window by design; the test ends it either way.
struct KillOnExit {
  std::vector<pid_t> pids;
  ~KillOnExit() {
    for (pid_t p : pids) ::kill(p, SIGKILL);
  }
};

}  // namespace

TEST(SlicerEndToEnd, ChoosesPrusaSlicerAndOpensTheExportInIt) {
  ASSERT_EQ(::access(kSlicer, X_OK), 0) << "prusa-slicer is not installed (scripts/install-deps.sh)";
  const char* xdg = std::getenv("XDG_DATA_HOME");
  ASSERT_TRUE(xdg && *xdg == '/');
  const char* tmp = std::getenv("TMPDIR");
  std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/corv-slicer-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(root.data()), nullptr);
  std::string data = root + "/data";
  ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
  X11 x;
  ASSERT_TRUE(x.ok()) << "no display";
  Desktop desktop;
  ASSERT_TRUE(desktop.start(CORV_TEST_DESKTOP, {"--data=" + data, "--port", "0"}, {"CORV_DEMO_TEST=page-slicer"},
                            root + "/output.txt"));
  KillOnExit slicers;
  auto log = [&] { return slurp(data + "/logs/desktop.log"); };
  auto log_has = [&](const std::string& s) { return log().find(s) != std::string::npos; };

  // The page asks for the choice; the chooser is answered by typing its path.
  std::vector<X11::Found> chooser;
  ASSERT_TRUE(eventually([&] { return !(chooser = x.windows(desktop.pid(), kChooserTitle)).empty(); }, 60s))
      << "no chooser\n" << log();
  std::this_thread::sleep_for(1s);  // the chooser takes keys once it has loaded its folder
  std::string keys = "xdotool windowfocus --sync " + std::to_string(chooser[0].id) + " type --delay 60 '" +
                     kSlicer + "'";
  ASSERT_EQ(std::system(keys.c_str()), 0);
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(std::system(("xdotool windowfocus --sync " + std::to_string(chooser[0].id) + " key Return").c_str()), 0);

  // The choice is stored for that printer.
  std::string choice = std::string(xdg) + "/app.corvane.Desktop/slicers/" + corv::hex_digest("e2e-printer") + ".json";
  ASSERT_TRUE(eventually([&] { return slurp(choice) == R"({"target":"prusa","path":"/usr/bin/prusa-slicer"})"; }, 30s))
      << "stored: " << slurp(choice) << "\n" << log();

  // The export opened in the slicer: its one argument is the server's 3MF.
  std::string three_mf = data + "/exports/cube.3mf";
  std::vector<std::pair<pid_t, std::vector<std::string>>> running;
  ASSERT_TRUE(eventually([&] { return !(running = children_running(desktop.pid(), kSlicer)).empty(); }, 30s))
      << log();
  for (auto& r : running) slicers.pids.push_back(r.first);
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].second, (std::vector<std::string>{kSlicer, three_mf}));
  EXPECT_TRUE(eventually([&] { return log_has("page: open_in_slicer -> {"); }, 20s)) << log();
  EXPECT_TRUE(log_has("\"name\":\"cube.3mf\"")) << log();
  // Still running a moment later: it opened the file rather than refusing it.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(children_running(desktop.pid(), kSlicer).size(), 1u);

  // Ending it with a signal is a failure the page hears about.
  ASSERT_EQ(::kill(running[0].first, SIGKILL), 0);
  std::string notice = "page: notice: Slicer exited with an error: /usr/bin/prusa-slicer returned signal: 9 (SIGKILL). "
                       "The project is saved at " + three_mf + ".";
  EXPECT_TRUE(eventually([&] { return log_has(notice); }, 20s)) << log();

  auto windows = x.windows(desktop.pid(), "Corvane");
  ASSERT_FALSE(windows.empty());
  for (auto& w : windows) x.close(w.id);
  auto status = desktop.wait_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  std::system(("rm -rf '" + root + "'").c_str());
}
