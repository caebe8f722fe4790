/*
 * Decodes a server payload into a descriptor the system can execute. materialize_server first
 * tries a sealed memory file; if that fails in a way the disk may get round, it waits for the data
 * folder, reuses a copy there whose size and digest match, or unpacks a new one. New copies are
 * written under a temporary name and renamed into place, and the descriptor passed on is a
 * read-only one. After the disk path a detached thread removes leftovers of other builds.
 * start_server_preparation runs all this on its own thread and join_server_preparation collects
 * the result.
 */
#include "server/prepare.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/path.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "data/log.hpp"

#ifndef MFD_EXEC
// For C library headers that lack the flag; whether the running kernel accepts it is found out in
// prepare_in_memory.
#define MFD_EXEC 0x0010U
#endif

namespace corv {

namespace {

struct Unpacked {
  int readonly_fd = -1;  // -1 unless asked for
};

// Returns a reference, so a payload supplied through the setup must outlive the preparation.
const ServerPayload& payload_of(const PreparationSetup& setup) {
  return setup.payload ? *setup.payload : embedded_server();
}

// Opening through /proc gives a new open file description with its own offset and access mode,
// where dup would share both. It also works for a memory file, which has no path. Needs /proc
// mounted and fd still open; returns -1 with errno set on failure.
int reopen_read_only(int fd) {
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
}

// A bare file name gives ".", so the temporary file always lands beside its target and the rename
// stays within one folder.
std::string folder_of(std::string_view path) {
  auto parent = path::parent(path);
  if (!parent || parent->empty()) return ".";
  return *parent;
}

// Process id and nanosecond clock keep names of concurrent writers apart. A target
// "corvane-server-X" gives ".corvane-server-X.123-456.tmp", the shape sweep_copies_except looks
// for, so the two must change together. A clock before 1970 counts as 0.
std::string temporary_name(std::string_view path) {
  auto name = path::file_name(path);
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  unsigned long long ns = 0;
  if (now.tv_sec >= 0)
    ns = static_cast<unsigned long long>(now.tv_sec) * 1000000000ull +
         static_cast<unsigned long long>(now.tv_nsec);
  return "." + (name ? lossy_utf8(*name) : std::string()) + "." + std::to_string(::getpid()) +
         "-" + std::to_string(ns) + ".tmp";
}

Expected<Unpacked, DecodeFailure> unpack_copy(std::string_view path, const ServerPayload& payload,
                                              const DecodeOptions& options, bool keep_fd) {
  std::string tmp = path::join(folder_of(path), temporary_name(path));
  // O_EXCL turns a name that is already taken into an error instead of writing into another
  // writer's file.
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return unexpected(DecodeFailure{IoError::last_os_error()});
  Unpacked out;
  // Single exit for failures once the temporary file exists. The argument is built before this
  // body runs, so the close and unlink here cannot overwrite the errno it was taken from.
  auto fail = [&](DecodeFailure f) -> Expected<Unpacked, DecodeFailure> {
    if (fd >= 0) ::close(fd);
    if (out.readonly_fd >= 0) ::close(out.readonly_fd);
    ::unlink(tmp.c_str());
    return unexpected(std::move(f));
  };

  if (auto r = decode_payload(payload, fd, options); !r) return fail(std::move(r.error()));
  // Unlike the mode given to open, fchmod is not reduced by the umask, so the copy is executable
  // for its owner whatever the umask is.
  if (::fchmod(fd, 0700) != 0) return fail(DecodeFailure{IoError::last_os_error()});
  if (keep_fd) {
    // The same inode, read-only: what runs later is what was written here.
    out.readonly_fd = reopen_read_only(fd);
    if (out.readonly_fd < 0) return fail(DecodeFailure{IoError::last_os_error()});
  }
  // The writable descriptor has to go before anyone runs the file: Linux refuses to execute a file
  // that is open for writing. Setting fd to -1 keeps fail from closing it twice.
  int c = ::close(fd);
  fd = -1;
  // On Linux the descriptor is released even when close reports EINTR, so that case is no failure
  // and must not be retried.
  if (c != 0 && errno != EINTR) return fail(DecodeFailure{IoError::last_os_error()});
  std::string target(path);
  // From here on the path leads to the new file. readonly_fd stays valid, since it refers to the
  // inode and not to the name.
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(DecodeFailure{IoError::last_os_error()});
  return out;
}

// Creates the folder and its missing parents; the folder itself gets `mode`, parents 0777
// (both before the umask).
Expected<void, IoError> create_folders(const std::string& folder, mode_t mode) {
  // Tries the deepest folder first and climbs only on ENOENT. For a/b/c with just a present, the
  // call for c fails, the recursion makes a/b with 0777, then c is made with `mode`. A folder that
  // already exists keeps the mode it has.
  if (::mkdir(folder.c_str(), mode) == 0) return {};
  int e = errno;
  struct stat st;
  // stat follows symbolic links, so a link to a directory is accepted as the folder.
  if (e == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  if (e != ENOENT) return unexpected(IoError::from_errno(e));
  auto parent = path::parent(folder);
  if (!parent || parent->empty()) return unexpected(IoError::from_errno(e));
  if (auto r = create_folders(*parent, 0777); !r) return r;
  if (::mkdir(folder.c_str(), mode) == 0) return {};
  e = errno;
  // Another process may have made the folder since the first attempt; that counts as success.
  if (e == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return unexpected(IoError::from_errno(e));
}

// Verifies an open descriptor from offset 0; none when it holds the payload's executable.
std::optional<std::string> verify_descriptor(int fd, const ServerPayload& payload) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return "the copy cannot be read: " + IoError::last_os_error().text;
  // The cheap size comparison comes first, so a truncated copy is rejected without hashing it.
  if (static_cast<uint64_t>(st.st_size) != payload.decoded_size)
    return "the copy has " + std::to_string(st.st_size) + " bytes instead of " +
           std::to_string(payload.decoded_size);
  auto digest = sha256_of_fd(fd);
  if (!digest) return digest.error().text;
  if (*digest != payload.digest) return std::string("the copy differs from the embedded server");
  return std::nullopt;
}

// Checks the descriptor and not the path, so the file returned is the one that was verified even
// if the name is replaced meanwhile. On success the caller owns the descriptor.
Expected<int, std::string> open_and_verify(std::string_view path, const ServerPayload& payload) {
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return unexpected(std::string("no copy yet"));
    return unexpected("the copy cannot be read: " + IoError::last_os_error().text);
  }
  if (auto reason = verify_descriptor(fd, payload)) {
    ::close(fd);
    return unexpected(std::move(*reason));
  }
  return fd;
}

// A replacement function must follow the system call's convention, -1 with errno set, because
// prepare_in_memory decides on a second attempt by errno.
int create_memory_file(const PreparationSetup& setup, unsigned flags) {
  if (setup.memfd_create) return setup.memfd_create(kServerMemoryName, flags);
  return ::memfd_create(kServerMemoryName, flags);
}

// The sealed in-memory executable, or why there is none.
Expected<int, DecodeFailure> prepare_in_memory(const PreparationSetup& setup) {
  // Without MFD_ALLOW_SEALING the kernel would refuse the seals added below.
  int fd = create_memory_file(setup, MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (fd < 0 && errno == EINVAL)  // a kernel that does not know MFD_EXEC
    fd = create_memory_file(setup, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return unexpected(DecodeFailure{IoError::last_os_error()});

  // The writable descriptor is closed on every path.
  struct Closer {
    // Runs after the return value is made, so the read-only descriptor is already open and keeps
    // the memory file alive.
    int fd;
    ~Closer() { ::close(fd); }
  } writable{fd};
  // Changed on a copy, so the disk fallback still decodes with the options the caller gave.
  DecodeOptions options = setup.decode;
  options.reserve_space = false;
  if (auto r = decode_payload(payload_of(setup), fd, options); !r)
    return unexpected(std::move(r.error()));
  // Sealing the writes needs the shared writable mapping gone; the decoder has unmapped it.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0)
    return unexpected(DecodeFailure{IoError::last_os_error()});
  // Must happen while the writable descriptor is open, since the /proc path leads through it.
  int ro = reopen_read_only(fd);
  if (ro < 0) return unexpected(DecodeFailure{IoError::last_os_error()});
  return ro;
}

void sweep_copies_except(std::string_view folder, const std::string& current);

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size test guards the subtraction, which would wrap round for a name shorter than the suffix.
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace

std::string server_copy_name(const ServerPayload& payload) {
  return std::string(kServerCopyPrefix) + std::string(build_id_of(payload));
}

ServerPreparation materialize_server(ServerFolderReceiver folder, const PreparationSetup& setup) {
  const ServerPayload& payload = payload_of(setup);
  {
    auto memory = prepare_in_memory(setup);
    if (memory) {
      log_startup_step("decode done");
      // The memory path has no use for the folder, so it lets go of the receiver without waiting
      // for it.
      folder.reset();
      return ServerExecutable::memory(*memory);
    }
    // A failure marked this way would not be cured by writing to disk, so the fallback is skipped.
    if (memory.error().cannot_go_on) return unexpected(std::string(kServerNotUnpacked));
    log_line("could not run the server from memory: " + memory.error().error.text);
  }

  auto dir = folder.recv();
  if (!dir) return unexpected(std::string(kNoServerFolder));
  std::string path = path::join(*dir, server_copy_name(payload));

  int fd = -1;
  // A valid copy from an earlier run is reused. Any other outcome, a missing file included, leads
  // to a fresh unpack, with the reason logged.
  if (auto verified = open_and_verify(path, payload)) {
    fd = *verified;
  } else {
    log_line("unpacking the server to " + path::display(path) + ": " + verified.error());
    // Only this program's user may put an executable here.
    if (auto made = create_folders(*dir, 0700); !made)
      return unexpected("Could not unpack the Corvane server: " + made.error().text);
    auto unpacked = unpack_copy(path, payload, setup.decode, true);
    if (!unpacked) {
      if (unpacked.error().cannot_go_on) return unexpected(std::string(kServerNotUnpacked));
      return unexpected("Could not unpack the Corvane server: " + unpacked.error().error.text);
    }
    // Refers to the very inode unpack_copy wrote, so the path is not opened again.
    fd = unpacked->readonly_fd;
  }

  log_startup_step("decode done");
  // The sweep outlives this call: it gets its own copy of the name to keep.
  auto sweep = spawn_thread([folder = *dir, name = server_copy_name(payload)] {
    sweep_copies_except(folder, name);
  });
  // Sweeping is housekeeping: if its thread cannot start, the server is still returned.
  if (sweep) sweep->detach();
  return ServerExecutable::file(std::move(path), fd);
}

ServerPreparationHandle start_server_preparation(ServerFolderReceiver folder) {
  // Behind a shared pointer the closure can be copied without copying the receiver; the thread
  // moves the receiver out on its single run.
  auto shared = std::make_shared<ServerFolderReceiver>(std::move(folder));
  auto handle = spawn_thread([shared] { return materialize_server(std::move(*shared)); });
  if (!handle) return ServerPreparationHandle();
  return std::move(*handle);
}

ServerPreparation join_server_preparation(ServerPreparationHandle handle) {
  auto r = handle.join();
  // Two layers of failure: here the thread gave no result at all, while a failed preparation
  // passes on its own message below.
  if (!r) return unexpected(std::string(kServerNotUnpacked));
  return std::move(*r);
}

Expected<void, IoError> unpack_server_copy(std::string_view path, const ServerPayload& payload) {
  auto r = unpack_copy(path, payload, {}, false);
  if (!r) return unexpected(std::move(r.error().error));
  return {};
}

Expected<ServerExecutable, IoError> unpack_server_executable(std::string_view path,
                                                             const ServerPayload& payload) {
  auto r = unpack_copy(path, payload, {}, true);
  if (!r) return unexpected(std::move(r.error().error));
  return ServerExecutable::file(std::string(path), r->readonly_fd);
}

// The descriptor is closed again, so the answer holds for the moment of the check. To run what was
// checked, use open_verified_server_copy.
std::optional<std::string> verify_unpacked_server(std::string_view path,
                                                  const ServerPayload& payload) {
  auto r = open_and_verify(path, payload);
  if (!r) return std::move(r.error());
  ::close(*r);
  return std::nullopt;
}

Expected<ServerExecutable, std::string> open_verified_server_copy(std::string_view path,
                                                                  const ServerPayload& payload) {
  auto r = open_and_verify(path, payload);
  if (!r) return unexpected(std::move(r.error()));
  return ServerExecutable::file(std::string(path), *r);
}

std::optional<std::string> verify_server_executable(const ServerExecutable& executable,
                                                    const ServerPayload& payload) {
  if (executable.is_memory()) return std::nullopt;
  if (!executable.has_fd()) return verify_unpacked_server(executable.path(), payload);
  // A description of its own: the held descriptor's offset is left alone.
  int fd = reopen_read_only(executable.fd());
  if (fd < 0) return "the copy cannot be read: " + IoError::last_os_error().text;
  auto reason = verify_descriptor(fd, payload);
  ::close(fd);
  return reason;
}

// Sweeps on the calling thread and returns when done, unlike the detached sweep in
// materialize_server.
void sweep_server_copies(std::string_view folder, const ServerPayload& payload) {
  sweep_copies_except(folder, server_copy_name(payload));
}

namespace {

// Copies of other builds go whatever their age; a server still running from one keeps its inode
// until it ends. Temporary files must be old, because another process may be writing one right
// now. Errors are passed over, so a file that cannot be removed just stays.
void sweep_copies_except(std::string_view folder, const std::string& current) {
  std::string dir_path(folder);
  DIR* dir = ::opendir(dir_path.c_str());
  if (!dir) return;
  // Lookups and removals go through this descriptor, so they stay in the opened folder even if its
  // path is renamed. It belongs to dir and is closed by closedir.
  int dfd = ::dirfd(dir);
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !is_valid_utf8(name)) continue;
    bool old_copy = starts_with(name, kServerCopyPrefix) && name != current;
    bool temporary = starts_with(name, ".corvane-server-") && ends_with(name, ".tmp");
    if (!old_copy && !temporary) continue;

    struct stat st;
    bool have_stat = false;
    unsigned char type = entry->d_type;
    // Some file systems do not report the type in the directory entry, so it has to be looked up.
    // Links are not followed: a symbolic link is not a regular file and is left alone.
    if (type == DT_UNKNOWN) {
      if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      have_stat = true;
      if (!S_ISREG(st.st_mode)) continue;
    } else if (type != DT_REG) {
      continue;
    }

    if (!old_copy) {
      if (!have_stat && ::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // Strictly more than 600 seconds old; a time in the future keeps the file.
      const struct timespec& m = st.st_mtim;
      if (m.tv_sec > now.tv_sec || (m.tv_sec == now.tv_sec && m.tv_nsec > now.tv_nsec)) continue;
      long long age_s = now.tv_sec - m.tv_sec;
      long age_ns = now.tv_nsec - m.tv_nsec;
      // Borrows a second. With now at 1000.2 s and the file at 399.9 s, the raw difference of 601
      // s and -0.7 s becomes 600 s and 0.3 s, just old enough to remove.
      if (age_ns < 0) {
        age_s -= 1;
        age_ns += 1000000000L;
      }
      if (age_s < 600 || (age_s == 600 && age_ns == 0)) continue;
    }
    ::unlinkat(dfd, entry->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace

}  // namespace corv
