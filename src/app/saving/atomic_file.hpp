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

// Writes every byte, repeating short and interrupted writes.
Expected<void, IoError> write_all(int fd, std::string_view bytes);

}  // namespace corv::app::saving
