// Helpers the benchmarks share: memory figures from /proc, the binary's folder, and a
// restart under xvfb-run for the ones that need a display.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace corv::bench {

// A "VmRSS:"-style field of /proc/self/status in KiB, or -1.
inline long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

// The folder holding the running binary ("." when it cannot be read).
inline std::string self_dir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

// Without a display, starts this program again under xvfb-run with the same arguments; only
// returns (with 2) when that fails. With one, or once restarted, does nothing.
inline void rerun_under_xvfb(int argc, char** argv) {
  if (getenv("DISPLAY") || getenv("CORV_BENCH_REEXEC")) return;
  setenv("CORV_BENCH_REEXEC", "1", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  std::vector<char*> a = {const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), argv[0]};
  for (int i = 1; i < argc; ++i) a.push_back(argv[i]);
  a.push_back(nullptr);
  execvp("xvfb-run", a.data());
  std::perror("xvfb-run");
  std::exit(2);
}

}  // namespace corv::bench
