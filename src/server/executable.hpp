#pragma once
// The prepared server: a sealed in-memory file's read-only descriptor, or a verified copy
// on disk. A copy on disk normally also holds a read-only descriptor of the very file that
// was verified (or written), so that what runs is what was checked even if someone swaps
// the file at the path afterwards.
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
  // A copy on disk known only by its path.
  static ServerExecutable file(std::string path);
  // A copy on disk with a read-only descriptor of the verified file (takes ownership).
  static ServerExecutable file(std::string path, int fd);

  bool is_memory() const { return std::holds_alternative<std::shared_ptr<Fd>>(v_); }
  bool is_file() const { return !is_memory(); }
  // True for Memory, and for a File that holds its verified descriptor.
  bool has_fd() const;
  int fd() const;                   // when has_fd(); -1 otherwise
  const std::string& path() const;  // File only

  // What to execute: "/proc/self/fd/{fd}" when a descriptor is held, else the copy's path.
  std::string exec_path() const;

 private:
  struct Fd {
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;  // a copy would close the descriptor twice
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int fd;
  };
  struct Copy {
    std::string path;
    std::shared_ptr<Fd> fd;  // may be null
  };
  std::variant<std::shared_ptr<Fd>, Copy> v_;
};

}  // namespace corv
