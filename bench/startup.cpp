// Start-up benchmark. Run under a display and a session bus, for example
//   xvfb-run -a dbus-run-session build/bench/bench-startup [runs] [desktop] [bare]
// It starts the desktop program several times with a fresh data folder, reads the start-up
// milestones from desktop.log and the process's peak memory, does the same for the bare
// WebKitGTK window, and prints the medians and the three target ratios.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"

// Measures start-up by running real processes and reading what they report about themselves. The
// first series alternates the desktop program, followed through its log, with the bare window,
// followed through a pipe. A second series runs the desktop program with a slower server, only for
// the step from a ready server to navigation. In both runners the peak memory must be read before
// stop(), because it comes from /proc while the process lives. Failed runs are left out of the
// medians.
extern char** environ;

using corv::bench::self_dir;
namespace {

using Clock = std::chrono::steady_clock;

// stdout_fd < 0: the child's output goes to /dev/null. extra_env: "NAME=value" entries.
pid_t spawn(const std::vector<std::string>& argv, int stdout_fd,
            const std::vector<std::string>& extra_env = {}) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  std::vector<char*> env;
  // The child inherits the whole environment, display and session bus included, with the extra
  // entries after it.
  for (char** e = environ; *e; ++e) env.push_back(*e);
  for (const auto& e : extra_env) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns its error instead of setting errno; callers only need to test for a
  // negative pid.
  if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Peak resident memory (VmHWM) of a running process, in KiB.
long peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  // The process is gone or has no such line. Callers keep only peaks above 0.
  return -1;
}

// Reads the whole log again on each call. A log that does not exist yet gives an empty map, so
// polling can begin before the program has created it.
std::map<std::string, double> read_milestones(const std::string& log, bool& summary) {
  std::map<std::string, double> out;
  summary = false;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    auto at = line.find("] startup ");
    if (at == std::string::npos) continue;
    // Skips the 10 characters of the searched text, leaving for example "server ready at 412.5
    // ms".
    std::string rest = line.substr(at + 10);
    if (rest.rfind("summary ", 0) == 0) {
      summary = true;
      continue;
    }
    // The last " at " splits name from time, so a name may contain those words itself. In the
    // example it is found at 12, and the number starts at 16. Requiring " ms" at the end rejects a
    // line that is still being written.
    auto mark = rest.rfind(" at ");
    if (mark == std::string::npos || rest.size() < 3 || rest.substr(rest.size() - 3) != " ms")
      continue;
    // A milestone logged twice keeps its later time.
    out[rest.substr(0, mark)] = std::atof(rest.c_str() + mark + 4);
  }
  return out;
}

// Asks politely, waits up to 50 times 100 ms, about 5 s, then kills. Both ways reap the child, so
// no zombie is left behind.
void stop(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// An even count gives the mean of the two middle values: 10, 20, 40, 50 gives 30. An empty list
// gives -1, which the report treats as no data.
double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct DesktopRun {
  std::map<std::string, double> milestones;
  long peak = -1;
};

// Returns nothing unless the summary line appears within 90 s and before the program exits.
std::optional<DesktopRun> run_desktop(const std::string& exe,
                                      const std::vector<std::string>& extra_env = {}) {
  char tmpl[] = "/tmp/corv-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return std::nullopt;
  std::string data = tmpl;
  pid_t pid = spawn({exe, "--data=" + data}, -1, extra_env);
  if (pid < 0) return std::nullopt;
  DesktopRun run;
  bool summary = false;
  auto deadline = Clock::now() + std::chrono::seconds(90);
  while (Clock::now() < deadline) {
    // The times come from the log itself, so the 20 ms polling step does not blur them.
    run.milestones = read_milestones(data + "/logs/desktop.log", summary);
    if (summary) break;
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      // The child has been reaped and its pid may be reused, so it must not be measured or
      // signalled below.
      pid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (pid > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run.peak = peak_kib(pid);
    stop(pid);
  }
  // Removed after the program has stopped, so nothing is still writing there.
  std::system(("rm -rf '" + data + "'").c_str());
  if (!summary) return std::nullopt;
  return run;
}

struct BareRun {
  double paint = -1;
  long peak = -1;
};

std::optional<BareRun> run_bare(const std::string& exe) {
  int p[2];
  if (pipe(p) != 0) return std::nullopt;
  pid_t pid = spawn({exe}, p[1]);
  // The parent must close its own write end; otherwise the read below would never see the end of
  // the pipe if the child exits without printing a line.
  close(p[1]);
  if (pid < 0) {
    close(p[0]);
    return std::nullopt;
  }
  std::string line;
  // Reading stops at the first newline, because the window stays open and the pipe would not end
  // by itself.
  char c;
  while (read(p[0], &c, 1) == 1 && c != '\n') line += c;
  close(p[0]);
  BareRun run;
  if (sscanf(line.c_str(), "first paint at %lf ms", &run.paint) != 1) run.paint = -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  run.peak = peak_kib(pid);
  // The child is stopped before the result is judged, so a run without a usable line leaves no
  // window behind.
  stop(pid);
  if (run.paint < 0) return std::nullopt;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  // Zero, a negative number or text that is not a number becomes one run.
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  std::string dir = self_dir();
  std::string desktop = argc > 2 ? argv[2] : dir + "/../corvane-desktop";
  std::string bare = argc > 3 ? argv[3] : dir + "/bench-bare_webview";
  if (!std::getenv("DISPLAY")) {
    std::fputs("bench-startup needs a display: run it under xvfb-run -a dbus-run-session\n", stderr);
    return 2;
  }

  // These fix the print order and must equal the names in the log. Names not listed here are
  // printed after them.
  const char* labels[] = {"main", "decode done", "window built", "placeholder painted",
                          "server spawned", "server ready", "navigated", "page painted"};
  std::map<std::string, std::vector<double>> seen;
  std::vector<double> desktop_peaks, ready_to_navigated, bare_paints, bare_peaks;
  int failed = 0;
  for (int i = 0; i < runs; ++i) {
    // A failed desktop run also skips the bare run of that round.
    auto d = run_desktop(desktop);
    if (!d) {
      ++failed;
      continue;
    }
    for (auto& [k, v] : d->milestones) seen[k].push_back(v);
    if (d->peak > 0) desktop_peaks.push_back(static_cast<double>(d->peak));
    auto b = run_bare(bare);
    if (b) {
      bare_paints.push_back(b->paint);
      if (b->peak > 0) bare_peaks.push_back(static_cast<double>(b->peak));
    }
  }

  // The demo server is ready before the window has painted; a server that takes a second,
  // as a real one does, shows the switch from a painted placeholder to the server's page.
  int slow_failed = 0;
  for (int i = 0; i < runs; ++i) {
    // The milestones of this series stay out of the table; only the gap computed below is kept.
    auto d = run_desktop(desktop, {"CORV_DEMO_TEST=copying=2,copying-interval-ms=800"});
    if (!d) {
      ++slow_failed;
      continue;
    }
    // count is asked first because indexing a missing name would insert a zero. Only runs whose
    // placeholder was painted by the time the server was ready count: 300, 900 and 906 ms give a
    // gap of 6.
    auto& m = d->milestones;
    if (m.count("navigated") && m.count("server ready") && m.count("placeholder painted") &&
        m["placeholder painted"] <= m["server ready"])
      ready_to_navigated.push_back(m["navigated"] - m["server ready"]);
  }

  std::printf("runs: %d (%d desktop runs failed, %d with a slower server)\n", runs, failed,
              slow_failed);
  std::printf("desktop milestones, median ms since process start:\n");
  for (const char* l : labels)
    if (seen.count(l)) std::printf("  %-22s %8.1f\n", l, median(seen[l]));
  for (auto& [k, v] : seen) {
    bool known = false;
    for (const char* l : labels) known = known || k == l;
    if (!known) std::printf("  %-22s %8.1f\n", k.c_str(), median(v));
  }
  double bare_paint = median(bare_paints);
  std::printf("bare web view first paint: %.1f ms\n", bare_paint);
  double ph = seen.count("placeholder painted") ? median(seen["placeholder painted"]) : -1;
  if (ph > 0 && bare_paint > 0)
    std::printf("placeholder painted / bare first paint: %.3f (target <= 1.15)\n", ph / bare_paint);
  if (!ready_to_navigated.empty())
    std::printf("navigated - server ready (placeholder painted first, %zu runs): %.1f ms "
                "(target <= 10)\n",
                ready_to_navigated.size(), median(ready_to_navigated));
  double dp = median(desktop_peaks), bp = median(bare_peaks);
  std::printf("peak memory: desktop %.0f KiB, bare %.0f KiB", dp, bp);
  if (dp > 0 && bp > 0) std::printf(", ratio %.3f (target <= 1.1)", dp / bp);
  std::printf("\n");
  // Fails only when every run of the first series failed. Failures with the slower server are
  // reported but do not change the status.
  return failed == runs ? 1 : 0;
}
