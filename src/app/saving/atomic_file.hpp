#pragma once
// The one way the shell writes a file the user chose: a fresh temporary file beside it,
// renamed over it only once its bytes are on the disk, so a failure never leaves a
// half-written destination.
#include <functional>
#include <string_view>

#include "common/expected.hpp"
#include "common/io_error.hpp"
#include "common/path.hpp"

namespace corv::app::saving {

// A new temporary file in dest's folder (O_CREAT|O_EXCL|O_CLOEXEC, mode 0600) written through
// write(fd), fsynced, renamed over dest, then the folder fsynced. On any failure the temporary
// file is removed and dest is untouched.
Expected<void, IoError> replace_file_atomically(const path::Bytes& dest,
    const std::function<Expected<void, IoError>(int fd)>& write);
Expected<void, IoError> replace_file_atomically(const path::Bytes& dest, std::string_view bytes);

// The same in steps, for content that arrives over time: begin() creates the temporary file,
// commit() syncs it and renames it over dest. Dropped without a commit, it removes the
// temporary file and dest stays as it was.
class AtomicReplacement {
 public:
  static Expected<AtomicReplacement, IoError> begin(const path::Bytes& dest);
  AtomicReplacement(AtomicReplacement&& o) noexcept;
  AtomicReplacement& operator=(AtomicReplacement&& o) noexcept;
  AtomicReplacement(const AtomicReplacement&) = delete;
  AtomicReplacement& operator=(const AtomicReplacement&) = delete;
  ~AtomicReplacement();

  int fd() const { return fd_; }
  Expected<void, IoError> commit();

 private:
  AtomicReplacement() = default;
  void abandon();
  path::Bytes dest_, folder_, temp_;
  int fd_ = -1;
};

// Writes every byte, repeating short and interrupted writes.
Expected<void, IoError> write_all(int fd, std::string_view bytes);

}  // namespace corv::app::saving
