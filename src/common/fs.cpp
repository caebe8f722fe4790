/*
 * Wraps POSIX file calls so that failures come back as IoError values built from errno. Each path
 * is checked for NUL bytes and copied into a std::string, because a string_view need not end in
 * the NUL that the system calls expect. create_dir_all builds on create_dir and is_directory, and
 * read_file on open_path.
 */
#include "common/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/path.hpp"

namespace corv::fs {
namespace {

bool has_nul(std::string_view p) { return p.find('\0') != std::string_view::npos; }

Unexpected<IoError> os_error(int code) { return unexpected(IoError::from_errno(code)); }

}  // namespace

Expected<struct stat, IoError> stat_path(std::string_view path) {
  if (has_nul(path)) return os_error(EINVAL);
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return os_error(errno);
  return st;
}

Expected<struct stat, IoError> lstat_path(std::string_view path) {
  if (has_nul(path)) return os_error(EINVAL);
  struct stat st {};
  if (::lstat(std::string(path).c_str(), &st) != 0) return os_error(errno);
  return st;
}

bool is_directory(std::string_view path) {
  auto st = stat_path(path);
  return st && S_ISDIR(st->st_mode);
}

Expected<void, IoError> create_dir(std::string_view path, mode_t mode) {
  if (has_nul(path)) return os_error(EINVAL);
  if (::mkdir(std::string(path).c_str(), mode) != 0) return os_error(errno);
  return {};
}

// Tries the full path first and climbs only while a parent is missing. With only "a" present,
// "a/b/c" fails with ENOENT, "a/b" is made by the recursive call, and then "a/b/c" is tried again.
// mode applies to each level created; an empty path succeeds without doing anything.
Expected<void, IoError> create_dir_all(std::string_view path, mode_t mode) {
  if (path.empty()) return {};
  auto made = create_dir(path, mode);
  if (made) return {};
  if (made.error().code == ENOENT) {
    auto parent = path::parent(path);
    // With no parent left to create, the first error stands.
    if (!parent) return made;
    if (auto up = create_dir_all(*parent, mode); !up) return up;
    made = create_dir(path, mode);
    if (made) return {};
  }
  // Someone else (or an earlier run) may have made it; a directory is what we want.
  if (is_directory(path)) return {};
  return made;
}

// The caller owns the returned descriptor and must close it. mode matters only when flags ask for
// a file to be created.
Expected<int, IoError> open_path(std::string_view path, int flags, mode_t mode) {
  if (has_nul(path)) return os_error(EINVAL);
  int fd;
  do {
    fd = ::open(std::string(path).c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  return fd;
}

Expected<std::string, IoError> read_file(std::string_view path) {
  // A directory can be opened this way; the error then comes from the first read.
  auto fd = open_path(path, O_RDONLY);
  if (!fd) return unexpected(fd.error());
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(*fd);
      return os_error(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(*fd);
  return out;
}

Expected<void, IoError> rename_path(std::string_view from, std::string_view to) {
  if (has_nul(from) || has_nul(to)) return os_error(EINVAL);
  if (::rename(std::string(from).c_str(), std::string(to).c_str()) != 0) return os_error(errno);
  return {};
}

Expected<void, IoError> remove_file(std::string_view path) {
  if (has_nul(path)) return os_error(EINVAL);
  if (::unlink(std::string(path).c_str()) != 0) return os_error(errno);
  return {};
}

}  // namespace corv::fs
