/*
 * Wraps the Linux file calls that the update code rests on: a folder lock, digests, tree removal,
 * random names, temporary files and a move that does not replace. Failures come back as an
 * IoError, except in file_has_digest, which folds them into false. The descriptors returned by
 * lock_exclusive and create_temp_file belong to the caller, who must close them. Random names come
 * from one generator per thread, seeded at its first use.
 */
#include "app/updates/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>

#include "common/fs.hpp"
#include "common/sha256.hpp"

namespace corv::app::updates {
namespace {

Unexpected<IoError> os_error(int code) { return unexpected(IoError::from_errno(code)); }

// A NUL inside the view would end the path early at c_str(), and the system call would then act on
// another name than the one given.
bool has_nul(std::string_view p) { return p.find('\0') != std::string_view::npos; }

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

uint64_t system_seed() {
  uint64_t seed = 0;
  // GRND_NONBLOCK makes the call fail rather than wait while the kernel's random source is not
  // ready. The process id and a stack address then make the seed, so getting a generator cannot
  // fail.
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != sizeof seed) {
    seed = static_cast<uint64_t>(getpid()) ^ reinterpret_cast<uintptr_t>(&seed);
  }
  return seed;
}

std::mt19937_64& generator() {
  thread_local std::mt19937_64 gen(system_seed());
  return gen;
}

// Removes every entry below the open directory dfd, then nothing else.
int remove_contents(int dfd, int depth) {
  if (depth > 64) return ELOOP;
  // On success the stream owns dfd and closedir closes it; after a failure the descriptor still
  // has to be closed by hand.
  DIR* dir = fdopendir(dfd);
  if (!dir) {
    int e = errno;
    ::close(dfd);
    return e;
  }
  int first_error = 0;
  while (struct dirent* ent = readdir(dir)) {
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    // Unlinking before asking for the type removes files and symbolic links in one call. A
    // directory makes it fail with EISDIR, or with EPERM as POSIX has it, and only then is the
    // entry opened.
    if (unlinkat(dirfd(dir), ent->d_name, 0) == 0) continue;
    if (errno != EISDIR && errno != EPERM) {
      // An entry that is already gone counts as removed. Other errors do not stop the loop: the
      // first is kept and the rest of the folder is still cleared.
      if (errno != ENOENT && !first_error) first_error = errno;
      continue;
    }
    // With O_NOFOLLOW, an entry replaced by a symbolic link since the unlink fails to open instead
    // of leading the removal out of the tree.
    int sub = openat(dirfd(dir), ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      if (!first_error) first_error = errno;
      continue;
    }
    if (int e = remove_contents(sub, depth + 1); e && !first_error) first_error = e;
    if (unlinkat(dirfd(dir), ent->d_name, AT_REMOVEDIR) != 0 && !first_error) first_error = errno;
  }
  closedir(dir);
  return first_error;
}

}  // namespace

Expected<int, IoError> lock_exclusive(std::string_view folder) {
  auto fd = fs::open_path(folder, O_RDONLY | O_DIRECTORY);
  if (!fd) return unexpected(fd.error());
  int rc;
  do {
    rc = ::flock(*fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // close may change errno, so the code is saved first.
    int e = errno;
    ::close(*fd);
    return os_error(e);
  }
  return *fd;
}

Expected<std::string, IoError> sha256_of_file(std::string_view path) {
  auto fd = fs::open_path(path, O_RDONLY);
  if (!fd) return unexpected(fd.error());
  auto digest = sha256_of_fd(*fd);
  ::close(*fd);
  return digest;
}

bool file_has_digest(std::string_view path, std::string_view expected) {
  // Non-blocking, so a fifo put in the file's place cannot hang the caller in open.
  auto fd = fs::open_path(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return false;
  struct stat st {};
  bool ok = false;
  // Type and digest are both taken from the open descriptor, so they belong to the same file even
  // if the path is replaced in between.
  if (fstat(*fd, &st) == 0 && S_ISREG(st.st_mode)) {
    auto digest = sha256_of_fd(*fd);
    ok = digest && *digest == expected;
  }
  ::close(*fd);
  return ok;
}

Expected<void, IoError> remove_tree(std::string_view path) {
  auto st = fs::lstat_path(path);
  if (!st) {
    if (st.error().code == ENOENT) return {};
    return unexpected(st.error());
  }
  if (!S_ISDIR(st->st_mode)) return fs::remove_file(path);
  auto fd = fs::open_path(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return unexpected(fd.error());
  int e = remove_contents(*fd, 0);
  // The rmdir decides the outcome. If entries are left it fails, and the first error from below
  // then says more than its own ENOTEMPTY would.
  if (::rmdir(std::string(path).c_str()) != 0 && errno != ENOENT) return os_error(e ? e : errno);
  return {};
}

std::string random_name_suffix(size_t len) {
  std::string out;
  // The 62 characters and the closing NUL make sizeof 63, and both bounds are inclusive, so 63 - 2
  // = 61 is the index of the last character, '9'.
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  for (size_t i = 0; i < len; ++i) out.push_back(kAlphabet[pick(generator())]);
  return out;
}

void reseed_random_names() { generator().seed(system_seed()); }

Expected<TempFile, IoError> create_temp_file(std::string_view folder, mode_t mode) {
  for (int attempt = 0; attempt < 65536; ++attempt) {
    path::Bytes p = path::join(folder, ".tmp" + random_name_suffix());
    auto fd = fs::open_path(p, O_RDWR | O_CREAT | O_EXCL, mode);
    if (fd) return TempFile{*fd, std::move(p)};
    // O_EXCL tests and creates in one step, so only a name already taken earns another try.
    if (fd.error().code != EEXIST) return unexpected(fd.error());
  }
  return unexpected(IoError::custom(IoErrorKind::AlreadyExists, "too many temporary files exist"));
}

Expected<void, IoError> move_no_replace(std::string_view from, std::string_view to) {
  if (has_nul(from) || has_nul(to)) return os_error(EINVAL);
  std::string f(from), t(to);
  if (::syscall(SYS_renameat2, AT_FDCWD, f.c_str(), AT_FDCWD, t.c_str(), RENAME_NOREPLACE) == 0) return {};
  // EINVAL and ENOSYS mean that the file system or the kernel may lack the call or its flag. Other
  // codes, such as EEXIST for a taken name, are final.
  if (errno != EINVAL && errno != ENOSYS) return os_error(errno);
  // File systems without RENAME_NOREPLACE: a hard link fails on an existing name too.
  if (::link(f.c_str(), t.c_str()) != 0) return os_error(errno);
  ::unlink(f.c_str());
  return {};
}

Expected<void, IoError> write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    // A write may take only part: if 4 of 10 bytes go out, data moves on by 4 and the next round
    // writes the other 6.
    ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) return unexpected(IoError::custom(IoErrorKind::Other, "failed to write whole buffer"));
    data += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

Expected<void, IoError> sync_fd(int fd) {
  if (::fsync(fd) != 0) return os_error(errno);
  return {};
}

Expected<path::Bytes, IoError> canonical_path(std::string_view path) {
  if (has_nul(path)) return os_error(EINVAL);
  // Given a null buffer, realpath allocates the result with malloc, hence the free after copying
  // it.
  char* resolved = ::realpath(std::string(path).c_str(), nullptr);
  if (!resolved) return os_error(errno);
  path::Bytes out(resolved);
  std::free(resolved);
  return out;
}

// The kernel keeps this link pointing at the running program's file, so neither argv nor the
// working directory plays a part.
Expected<path::Bytes, IoError> canonical_executable() { return canonical_path("/proc/self/exe"); }

}  // namespace corv::app::updates
