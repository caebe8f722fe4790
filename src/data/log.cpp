/*
 * Writes the desktop log and measures startup time. Lines logged before the data folder is known
 * wait in a bounded queue; start_logging resolves the folder, opens logs/desktop.log inside it and
 * writes the queued lines first, which keeps their order. One mutex guards the descriptor, the
 * byte count, the queue and the startup milestones, while the process start has its own.
 * process_start_instant belongs early in the launch: the first recorded start wins, and
 * startup_elapsed_ms records its own moment if there is none yet.
 */
#include "data/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <vector>

#include "common/fs.hpp"
#include "common/path.hpp"
#include "common/utf8.hpp"
#include "data/log_testing.hpp"

namespace corv {
namespace {

constexpr uint64_t kRotateAt = 1048576;
constexpr size_t kMaxPending = 256;
constexpr const char* kDesktopVersion = "0.1.0";

struct LogState {
  std::mutex mu;
  int fd = -1;
  std::string path;  // desktop.log while open
  uint64_t written = 0;
  std::deque<std::string> pending;
  std::vector<std::pair<std::string, uint64_t>> milestones;
};

// Never destroyed: threads still log while the process exits.
LogState& state() {
  static LogState* s = new LogState();
  return *s;
}

struct ProcessStart {
  std::mutex mu;
  bool set = false;
  timespec captured_at{};  // CLOCK_MONOTONIC
  uint64_t age_ns = 0;
};

ProcessStart& process_start() {
  static ProcessStart* p = new ProcessStart();
  return *p;
}

uint64_t to_ns(const timespec& ts) {
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

timespec monotonic_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}

void set_process_start(const timespec& captured_at, uint64_t age_ns) {
  auto& p = process_start();
  std::lock_guard lk(p.mu);
  // Lets startup_elapsed_ms offer a default on each call without moving a start already recorded.
  if (p.set) return;
  p.set = true;
  p.captured_at = captured_at;
  p.age_ns = age_ns;
}

void default_process_start() { set_process_start(monotonic_now(), 0); }

// write may accept only part of the data or be interrupted by a signal, so the loop continues with
// what remains.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

uint64_t size_of(int fd) {
  struct stat st {};
  // An unknown size counts as 0, which delays rotation but keeps logging going.
  if (fstat(fd, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

std::string rotated_path(const std::string& log_path) {
  return path::join(path::parent(log_path).value_or(""), "desktop.1.log");
}

void close_log(LogState& s) {
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.path.clear();
  s.written = 0;
}

Expected<int, IoError> open_log_file(const std::string& p) {
  return fs::open_path(p, O_WRONLY | O_APPEND | O_CREAT, 0666);
}

// The caller holds the lock and the log is open.
void write_log_line(LogState& s, const std::string& line) {
  // Rotation comes before the write, so a line is not split over two files. With 1048500 bytes
  // written, a 100-byte line would reach 1048600 and goes to the new file; a 76-byte line lands
  // exactly on the limit and still fits.
  if (s.written + line.size() > kRotateAt) {
    // Copied because close_log clears s.path.
    std::string p = s.path;
    close_log(s);
    (void)fs::rename_path(p, rotated_path(p));
    auto fd = open_log_file(p);
    if (!fd) return;  // closed from now on; this line is lost
    s.fd = *fd;
    s.path = p;
    // Measured, not set to 0: if the rename failed, this is the old file again, and the next line
    // that does not fit tries the rotation once more.
    s.written = size_of(s.fd);
  }
  if (write_all(s.fd, line)) s.written += line.size();
}

}  // namespace

// The mutex is not recursive. A caller that holds this lock must log through format_log_line,
// because log_line would lock the same mutex again.
std::unique_lock<std::mutex> lock_log() { return std::unique_lock<std::mutex>(state().mu); }

namespace testing {

// Milliseconds are cut, not rounded: 2 s and 345678901 ns give 1970-01-01T00:00:02.345Z. Times
// before 1970 are shown as the epoch.
std::string format_log_timestamp(const timespec& in) {
  timespec ts = in;
  if (ts.tv_sec < 0) ts = {};
  std::tm tm{};
  gmtime_r(&ts.tv_sec, &tm);
  char buf[96];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000);
  return buf;
}

std::optional<uint64_t> parse_process_start_ticks(std::string_view text) {
  // The command name stands in parentheses and may itself contain spaces or ')', so fields are
  // counted from the last ')'. The first one after it is field 3 of the stat line, which makes the
  // 20th field 22, the start time in clock ticks since boot.
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  int field = 0;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && is_space(rest[i])) ++i;
    if (i >= rest.size()) break;
    size_t start = i;
    while (i < rest.size() && !is_space(rest[i])) ++i;
    if (++field == 20) {
      std::string_view f = rest.substr(start, i - start);
      if (!f.empty() && f.front() == '+') f.remove_prefix(1);
      if (f.empty()) return std::nullopt;
      uint64_t v = 0;
      auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
      // from_chars stops at the first non-digit, so "12x" would pass as 12 without the test of
      // end.
      if (ec != std::errc() || end != f.data() + f.size()) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

void reset_log() {
  {
    auto& s = state();
    std::lock_guard lk(s.mu);
    close_log(s);
    s.pending.clear();
    s.milestones.clear();
  }
  auto& p = process_start();
  std::lock_guard lk(p.mu);
  p.set = false;
}

std::vector<std::string> pending_log_lines() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  return {s.pending.begin(), s.pending.end()};
}

bool log_is_open() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  return s.fd >= 0;
}

}  // namespace testing

// The unnamed lock parameter makes callers show that they hold the log mutex. lossy_utf8 is needed
// because messages may carry raw bytes, for instance from file names.
void format_log_line(const std::unique_lock<std::mutex>&, std::string_view message) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::string line = testing::format_log_timestamp(now) + " [" + std::to_string(getpid()) +
                     "] " + lossy_utf8(message) + "\n";
  auto& s = state();
  if (s.fd < 0) {
    // Once the queue is full, new lines are dropped, so the earliest ones of the launch survive.
    if (s.pending.size() < kMaxPending) s.pending.push_back(std::move(line));
    return;
  }
  write_log_line(s, line);
}

void log_line(std::string_view message) {
  auto held = lock_log();
  format_log_line(held, message);
}

namespace {

Expected<ResolvedLaunch, std::string> open_log(Expected<ResolvedLaunch, std::string> resolved);

}  // namespace

Expected<ResolvedLaunch, std::string> start_logging(ServerFolderSender folder_tx,
                                                    const Expected<LaunchOptions, std::string>& options) {
  auto resolved = resolve_data_folder(folder_tx, options);
  // Nothing was sent if the resolution failed, so the sender is given up here instead of being
  // held while the log is opened.
  folder_tx.reset();
  return open_log(std::move(resolved));
}

namespace testing {
Expected<ResolvedLaunch, std::string> start_logging_with(
    ServerFolderSender folder_tx, const Expected<LaunchOptions, std::string>& options,
    const DataFolderInputs& inputs) {
  auto resolved = resolve_data_folder(folder_tx, options, inputs);
  folder_tx.reset();
  return open_log(std::move(resolved));
}
}  // namespace testing

namespace {

// A failed resolution passes through unchanged and the queue is kept. After a successful one,
// trouble with the log does not fail the launch: resolved is returned with or without an open
// file.
Expected<ResolvedLaunch, std::string> open_log(Expected<ResolvedLaunch, std::string> resolved) {
  if (!resolved) return resolved;
  const DataFolder& folder = resolved->data_folder;
  std::string logs = path::join(folder.path, "logs");
  {
    // Held until the queue is written out, so a new line from another thread cannot get ahead of
    // older ones. The block must end before log_line below, which takes the same mutex.
    auto held = lock_log();
    auto& s = state();
    bool ok = static_cast<bool>(fs::create_dir_all(logs));
    std::string log_path = path::join(logs, "desktop.log");
    if (ok) {
      auto st = fs::stat_path(log_path);
      // A failed move is tolerated as during the run: the old file keeps growing rather than
      // losing every line of this run.
      if (st && static_cast<uint64_t>(st->st_size) >= kRotateAt)
        (void)fs::rename_path(log_path, path::join(logs, "desktop.1.log"));
      auto fd = open_log_file(log_path);
      if (fd) {
        // An earlier log is closed only now that the new file is open, so a failed open leaves it
        // in use.
        close_log(s);
        s.fd = *fd;
        s.path = log_path;
        s.written = size_of(s.fd);
        std::deque<std::string> held_lines;
        held_lines.swap(s.pending);
        for (const auto& line : held_lines) {
          if (s.fd < 0) break;  // a failed reopen during rotation closes the log
          write_log_line(s, line);
        }
      } else {
        ok = false;
      }
    }
    if (!ok) s.pending.clear();
  }
  log_line("Corvane desktop " + std::string(kDesktopVersion) + " with data in " +
           path::display(folder.path) + " (" + data_source_name(folder.source) + ")");
  if (folder.notice) log_line(*folder.notice);
  return resolved;
}

}  // namespace

// Derives the age of the process from its start time: 12345 ticks at 100 per second are 123.45 s
// after boot, so a boot clock of 124 s gives an age of 550 ms. If a reading fails, the age stays 0
// and time counts from this call.
void process_start_instant() {
  timespec captured_at = monotonic_now();
  uint64_t age_ns = 0;
  auto text = fs::read_file("/proc/self/stat");
  auto ticks = text ? testing::parse_process_start_ticks(*text) : std::nullopt;
  long per_second = sysconf(_SC_CLK_TCK);
  timespec boot{};
  if (ticks && per_second > 0 && clock_gettime(CLOCK_BOOTTIME, &boot) == 0) {
    double start_s = static_cast<double>(*ticks) / static_cast<double>(per_second);
    auto start_ns = static_cast<uint64_t>(start_s * 1e9 + 0.5);
    uint64_t boot_ns = to_ns(boot);
    // Ticks are coarse, so the start can come out later than the clock reading; the unsigned
    // difference would then wrap to a huge age.
    age_ns = boot_ns > start_ns ? boot_ns - start_ns : 0;
  }
  set_process_start(captured_at, age_ns);
}

// Adds the monotonic time since the capture to the age recorded there: 550 ms and 200 ms give 750.
// Changes to the wall clock have no effect.
uint64_t startup_elapsed_ms() {
  default_process_start();  // no-op once set
  auto& p = process_start();
  timespec captured_at;
  uint64_t age_ns;
  {
    std::lock_guard lk(p.mu);
    captured_at = p.captured_at;
    age_ns = p.age_ns;
  }
  uint64_t now = to_ns(monotonic_now());
  uint64_t then = to_ns(captured_at);
  uint64_t since = now > then ? now - then : 0;
  uint64_t total = age_ns + since;
  return total / 1000000u;
}

bool log_startup_step(std::string_view label) {
  // Taken before the lock, so waiting for other threads does not count towards the step.
  uint64_t ms = startup_elapsed_ms();
  auto held = lock_log();
  auto& s = state();
  for (auto& [l, _] : s.milestones)
    if (l == label) return false;
  s.milestones.emplace_back(std::string(label), ms);
  format_log_line(held, "startup " + std::string(label) + " at " + std::to_string(ms) + " ms");
  return true;
}

void format_startup_summary(const std::unique_lock<std::mutex>& held) {
  std::string pairs;
  for (auto& [label, ms] : state().milestones) {
    std::string l = label;
    // Spaces separate the pairs, so those inside a label become hyphens: "window shown" at 420 ms
    // reads window-shown=420.
    for (auto& c : l)
      if (c == ' ') c = '-';
    if (!pairs.empty()) pairs += ' ';
    pairs += l + "=" + std::to_string(ms);
  }
  format_log_line(held, "startup summary " + pairs);
}

}  // namespace corv
