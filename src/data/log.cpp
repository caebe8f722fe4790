#include "data/log.hpp"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <deque>
#include <vector>

#include "common/utf8.hpp"

namespace corv {
namespace {

struct LogState {
  std::mutex mu;
  std::deque<std::string> pending;
  std::vector<std::pair<std::string, uint64_t>> milestones;
};

// Never destroyed: threads still log while the process exits.
LogState& state() {
  static LogState* s = new LogState();
  return *s;
}

std::chrono::steady_clock::time_point start_clock() {
  static const auto t = std::chrono::steady_clock::now();
  return t;
}

std::string timestamp() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) ts = {};
  std::tm tm{};
  gmtime_r(&ts.tv_sec, &tm);
  char buf[96];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000);
  return buf;
}

}  // namespace

std::unique_lock<std::mutex> lock_log() { return std::unique_lock<std::mutex>(state().mu); }

void format_log_line(const std::unique_lock<std::mutex>&, std::string_view message) {
  std::string line = timestamp() + " [" + std::to_string(getpid()) + "] " + lossy_utf8(message) + "\n";
  auto& s = state();
  if (s.pending.size() < 256) s.pending.push_back(std::move(line));
}

void log_line(std::string_view message) {
  auto held = lock_log();
  format_log_line(held, message);
}

void process_start_instant() { (void)start_clock(); }

uint64_t startup_elapsed_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start_clock())
                                   .count());
}

bool log_startup_step(std::string_view label) {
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
  std::string line = "startup summary";
  for (auto& [label, ms] : state().milestones) {
    std::string l = label;
    for (auto& c : l)
      if (c == ' ') c = '-';
    line += " " + l + "=" + std::to_string(ms);
  }
  format_log_line(held, line);
}

}  // namespace corv
