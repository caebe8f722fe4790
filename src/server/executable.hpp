#pragma once
// The prepared server: a sealed in-memory file's read-only descriptor, or a verified copy
// on disk.
#include <memory>
#include <string>
#include <variant>

namespace corv {

class ServerExecutable {
 public:
  struct Memory {
    int fd = -1;
  };
  struct File {
    std::string path;
  };

  static ServerExecutable memory(int fd);  // takes ownership of fd
  static ServerExecutable file(std::string path);

  bool is_memory() const { return std::holds_alternative<std::shared_ptr<Fd>>(v_); }
  int fd() const;                 // Memory only
  const std::string& path() const;  // File only

 private:
  struct Fd {
    int fd;
    ~Fd();
  };
  std::variant<std::shared_ptr<Fd>, std::string> v_;
};

}  // namespace corv
