// Window-download benchmark:
//   build/bench/bench-download [MiB=512] [runs=3] [folder]
// (under xvfb-run itself when there is no display). Starts the demo server, opens a window
// with the shell's download policy and a scripted save dialog, and navigates it to a large
// file of the server: WebKit hands the download over, the shell's save thread streams it into
// the chosen file. Beside it, in the same run and folder, `curl -s -o` of the same URL, and
// the same plus an fsync of its file (the shell syncs before the rename). Prints the medians,
// the ratio to curl and the shell's peak memory growth during the download.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "app/saving/download.hpp"
#include "server/process.hpp"
#include "shell/app.hpp"

// Times one file fetched four ways in each run: by navigating a window to it, by calling
// download_to_file directly, by curl, and by curl followed by an fsync. main starts the demo
// server and builds the app; a detached thread then does the runs one after another while main
// sits in the app's loop. The two share the sample vectors, the peak growth and the failed flag,
// which main reads after the loop returns, printing medians only if nothing failed. The window
// path needs its scripted dialog answer queued before the navigation.
extern char** environ;

using namespace corv;
using namespace corv::shell;
using Clock = std::chrono::steady_clock;

using corv::bench::status_kib;
using corv::bench::self_dir;
namespace {

// A missing file gives -1, which cannot equal the wanted size, so main can poll with this before
// the download has created anything.
off_t size_of(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

// Sorts a copy, so the caller's samples keep their order. An even count gives the upper of the two
// middle values: 1, 2, 3, 4 yields 3. Empty input yields 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The demo server on a free loopback port; its origin from the line it prints.
struct DemoServer {
  pid_t pid = -1;
  std::string origin;
  bool start(const std::string& exe, const std::string& home) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::string home_env = "CORV_HOME=" + home;
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(home_env.data());
    env.push_back(nullptr);
    std::vector<std::string> args{exe, "--port", "0"};
    std::vector<char*> a;
    for (auto& s : args) a.push_back(s.data());
    a.push_back(nullptr);
    int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, a.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end has to be closed before reading, or a server that dies early would
    // leave read waiting instead of returning 0.
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      return false;
    }
    std::string out;
    char buf[512];
    const std::string mark = "listening on ";
    // Reads until a complete line follows the mark. While the mark is absent the newline search
    // starts at out.size() and finds nothing, so earlier lines, or a mark split across two reads,
    // just lead to another read.
    while (out.find('\n', out.find(mark) == std::string::npos ? out.size() : out.find(mark)) == std::string::npos) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    size_t at = out.find(mark);
    if (at == std::string::npos) return false;
    origin = out.substr(at + mark.size(), out.find('\n', at) - at - mark.size());
    // The trailing slash is guaranteed here because main appends the path directly and cuts
    // exactly one character to get the bare origin.
    if (origin.empty() || origin.back() != '/') origin += "/";
    return true;
  }
  // Also stops the server when start fails after the spawn. main has to leave by return once the
  // server exists, because std::exit would skip this destructor and leave the process running.
  ~DemoServer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Returns the seconds from before the spawn, so curl's own start-up counts, or -1 when curl cannot
// be started or exits with an error. With sync, the file is reopened and flushed inside the timed
// span.
double run_curl(const std::string& url, const std::string& dest, bool sync) {
  auto t0 = Clock::now();
  pid_t pid = -1;
  std::vector<std::string> args{"curl", "-s", "-o", dest, url};
  std::vector<char*> a;
  for (auto& s : args) a.push_back(s.data());
  a.push_back(nullptr);
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, a.data(), environ) != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  if (sync) {
    int fd = open(dest.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      fsync(fd);
      close(fd);
    }
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? s : -1;
}

}  // namespace

int main(int argc, char** argv) {
  corv::bench::rerun_under_xvfb(argc, argv);
  const long mib = argc > 1 ? std::atol(argv[1]) : 512;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::string folder = argc > 3 ? argv[3] : "";
  char tmpl[] = "/tmp/corv-bench-dl-XXXXXX";
  std::string root = mkdtemp(tmpl);
  // Without a folder argument the downloads share the temporary root with the server's home. Only
  // that root is removed at the end, so a folder given on the command line stays.
  if (folder.empty()) folder = root;
  const off_t want = static_cast<off_t>(mib) << 20;

  DemoServer server;
  if (!server.start(self_dir() + "/../demo-server/corvane-server", root)) {
    std::fprintf(stderr, "the demo server did not start\n");
    return 1;
  }
  const std::string url = server.origin + "api/big/" + std::to_string(mib) + "MiB.bin";
  auto origin = std::make_shared<ServerOrigin>();
  std::string bare = server.origin.substr(0, server.origin.size() - 1);
  origin->set(bare);

  auto dialogs = std::make_shared<ScriptedDialogs>();
  std::vector<double> shell_s, direct_s, curl_s, curl_sync_s;
  long peak_growth_kib = 0;
  bool failed = false;

  Context ctx;
  ctx.product_name = "Bench";
  ctx.identifier = "org.corvane.DownloadBench";
  AppBuilder b;
  b.dialogs(dialogs);
  b.setup([&](AppHandle app) {
    std::thread([&, app] {
      WindowOptions o;
      o.label = "main";
      o.url = "about:blank";
      o.inner_size = LogicalSize{400, 300};
      o.on_download = app::saving::download_policy(app, origin);
      auto w = app.build_window(o);
      if (!w) {
        failed = true;
        (void)app.exit(1);
        return;
      }
      for (int i = 0; i < runs && !failed; ++i) {
        std::string dest = folder + "/shell-" + std::to_string(i) + ".bin";
        dialogs->push_file_answer(FileAnswer{FileAnswer::Chosen, dest});
        std::ofstream("/proc/self/clear_refs") << "5";
        // The write above lowers the recorded peak to the current resident size, so each run's
        // growth is measured from its own start and not from an earlier run's peak.
        long rss_before = status_kib("VmRSS:");
        auto t0 = Clock::now();
        if (auto n = w->navigate(url); !n) std::fprintf(stderr, "navigate: %s\n", n.error().c_str());
        // The rename is the last step: the full size at the chosen path means done.
        while (size_of(dest) != want) {
          if (Clock::now() - t0 > std::chrono::minutes(5)) {
            std::fprintf(stderr, "no file after the limit: %zu dialogs, %ld bytes at %s\n", dialogs->records().size(), (long)size_of(dest), dest.c_str());
            failed = true;
            break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        shell_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        peak_growth_kib = std::max(peak_growth_kib, status_kib("VmHWM:") - rss_before);
        // The direct transfer below writes to the same path, so the window's file has to go first
        // for both to start without an existing file.
        unlink(dest.c_str());

        auto d0 = Clock::now();
        if (!app::saving::download_to_file(url, dest)) failed = true;
        direct_s.push_back(std::chrono::duration<double>(Clock::now() - d0).count());
        unlink(dest.c_str());

        std::string cdest = folder + "/curl-" + std::to_string(i) + ".bin";
        curl_s.push_back(run_curl(url, cdest, false));
        unlink(cdest.c_str());
        curl_sync_s.push_back(run_curl(url, cdest, true));
        unlink(cdest.c_str());
      }
      (void)app.exit(failed ? 1 : 0);
    }).detach();
  });
  auto app = b.build(ctx);
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  int status = (*app)->run();
  // Comes before the status check so that a failed run removes the temporary root as well.
  std::string cleanup = "rm -rf '" + root + "'";
  (void)!std::system(cleanup.c_str());
  if (status != 0 || failed) {
    std::fprintf(stderr, "bench failed\n");
    return 1;
  }
  double shell = median(shell_s), curl = median(curl_s), curl_sync = median(curl_sync_s);
  std::printf("window download of %ld MiB into %s, %d runs (medians)\n", mib, folder.c_str(), runs);
  std::printf("  window download (hand-over, dialog, GET, copy, fsync, rename): %.3f s  %.0f MiB/s\n", shell, mib / shell);
  std::printf("  the same transfer without the window (GET, copy, fsync, rename): %.3f s\n", median(direct_s));
  std::printf("  curl -s -o:                                                    %.3f s  %.0f MiB/s\n", curl, mib / curl);
  std::printf("  curl -s -o, then fsync:                                        %.3f s\n", curl_sync);
  std::printf("  ratio shell / curl: %.2f (target <= 1.10); shell / (curl + fsync): %.2f\n", shell / curl,
              shell / curl_sync);
  std::printf("  shell peak memory growth: %.1f MiB (target < 16 MiB)\n", peak_growth_kib / 1024.0);
  return 0;
}
