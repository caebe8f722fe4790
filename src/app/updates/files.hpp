#pragma once
// File work shared by staging, the installer and the start-up clean-up.
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "common/io_error.hpp"
#include "common/path.hpp"

namespace corv::app::updates {

// Opens the folder (O_DIRECTORY, close-on-exec, so no child inherits the lock) and takes an
// exclusive non-blocking flock on it; a lock held elsewhere gives the would-block kind.
// The lock lives as long as the returned descriptor.
Expected<int, IoError> lock_exclusive(std::string_view folder);

// SHA-256 of the file as 64 lowercase hex.
Expected<std::string, IoError> sha256_of_file(std::string_view path);
// True only for a regular file (links followed) whose SHA-256 hex equals expected.
bool file_has_digest(std::string_view path, std::string_view expected);

// Removes the path and, for a directory, everything below it; symbolic links are removed,
// never followed. A missing path is fine.
Expected<void, IoError> remove_tree(std::string_view path);

// ".tmp" plus 6 letters or digits; also the staging folder's suffix.
std::string random_name_suffix(size_t len = 6);
// Seeds the name generator of this thread afresh from the system's random source.
void reseed_random_names();

// A new file in folder, named ".tmp" plus 6 letters or digits, opened O_RDWR|O_CREAT|O_EXCL
// with the mode given.
struct TempFile {
  int fd = -1;
  path::Bytes path;
};
Expected<TempFile, IoError> create_temp_file(std::string_view folder, mode_t mode = 0600);

// Moves from onto to without replacing an existing file (renameat2 RENAME_NOREPLACE, or a
// hard link and unlink where the file system lacks it).
Expected<void, IoError> move_no_replace(std::string_view from, std::string_view to);

// Writes all of data, retrying short writes and interruptions.
Expected<void, IoError> write_all(int fd, const char* data, size_t len);
// fsync of a descriptor.
Expected<void, IoError> sync_fd(int fd);

// The running process's executable, resolved to its canonical form.
Expected<path::Bytes, IoError> canonical_executable();
// realpath(3) of a path.
Expected<path::Bytes, IoError> canonical_path(std::string_view path);

}  // namespace corv::app::updates
