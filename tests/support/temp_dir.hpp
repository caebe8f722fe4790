#pragma once
// A temporary folder under /tmp, removed with everything in it when the object goes.
// Mode 0755, so that an unprivileged child (see unprivileged.hpp) can look inside.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace corv::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/corv-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    chmod(path_.c_str(), 0755);
  }
  ~TempDir() {
    // Read-only folders made by a test must not keep their contents (when not root).
    nftw(path_.c_str(),
         [](const char* p, const struct stat* st, int type, FTW*) {
           if (type == FTW_D || type == FTW_DNR) chmod(p, (st->st_mode & 07777) | S_IRWXU);
           return 0;
         },
         16, FTW_PHYS);
    nftw(path_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); },
         16, FTW_DEPTH | FTW_PHYS);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a relative name.
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  // Creates the folder (and its parents) with the given mode.
  std::string mkdir(const std::string& rel, mode_t mode = 0755) const {
    std::string full = path_;
    size_t start = 0;
    while (start <= rel.size()) {
      size_t slash = rel.find('/', start);
      if (slash == std::string::npos) slash = rel.size();
      full += "/" + rel.substr(start, slash - start);
      ::mkdir(full.c_str(), 0755);
      start = slash + 1;
    }
    chmod(full.c_str(), mode);
    return full;
  }
  std::string write(const std::string& rel, const std::string& content, mode_t mode = 0644) const {
    std::string full = *this / rel;
    std::ofstream(full, std::ios::binary) << content;
    chmod(full.c_str(), mode);
    return full;
  }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace corv::testing
