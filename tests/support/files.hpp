#pragma once
// Small file and text helpers shared by the tests.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

namespace corv::testing {

// The pieces between separators; a trailing separator ends the last piece without starting one.
inline std::vector<std::string> split_on(const std::string& text, char sep = '\n') {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Anything at the path, a dangling link included.
inline bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Everything the descriptor yields until end of file (or an error).
inline std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// The names in a folder, without "." and ".." (none when it cannot be read).
inline std::set<std::string> folder_entries(const std::string& folder) {
  std::set<std::string> out;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string n = e->d_name; n != "." && n != "..") out.insert(n);
    closedir(d);
  }
  return out;
}

}  // namespace corv::testing
