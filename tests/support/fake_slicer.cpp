// A stand-in slicer for the tests. It writes what it was started with to "{argv[0]}.record"
// (written to "{argv[0]}.record.tmp" and renamed, so a reader sees it whole), then does what
// "{argv[0]}.behaviour" says: "exit N", "signal N" or "sleep MS" (default: exit 0).
// Record lines: "argc N", "arg TEXT" per argument after argv[0], "fd N -> TARGET" per open
// descriptor, "sigblk HEX" (the blocked-signal mask), "sigign HEX" (ignored signals).
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string status_field(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  std::string prefix = std::string(name) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) {
      std::string v = line.substr(prefix.size());
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  std::ostringstream out;
  out << "argc " << argc << "\n";
  for (int i = 1; i < argc; ++i) out << "arg " << argv[i] << "\n";
  // Descriptors first, before this program opens any file of its own.
  DIR* d = opendir("/proc/self/fd");
  int own = d ? dirfd(d) : -1;
  while (d) {
    dirent* e = readdir(d);
    if (!e) break;
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char target[4096] = {0};
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    out << "fd " << fd << " -> " << (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?") << "\n";
  }
  if (d) closedir(d);
  out << "sigblk " << status_field("SigBlk") << "\n";
  out << "sigign " << status_field("SigIgn") << "\n";
  {
    std::ofstream rec(self + ".record.tmp");
    rec << out.str();
  }
  std::rename((self + ".record.tmp").c_str(), (self + ".record").c_str());

  std::ifstream behaviour(self + ".behaviour");
  std::string what;
  long value = 0;
  if (behaviour >> what >> value) {
    if (what == "exit") return static_cast<int>(value);
    if (what == "signal") {
      signal(static_cast<int>(value), SIG_DFL);
      raise(static_cast<int>(value));
      return 99;
    }
    if (what == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(value));
      return 0;
    }
  }
  return 0;
}
