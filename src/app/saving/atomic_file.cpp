/*
 * Replaces a file so that a reader of the destination finds the old content or the new, not a
 * half-written mix. AtomicReplacement::begin creates a temporary file in the destination's folder,
 * the caller writes through its descriptor, and commit syncs, closes and renames it into place.
 * Staying in one folder keeps the rename within one file system, where it is atomic. Until commit
 * succeeds the object owns the temporary file, and its destructor closes and removes it.
 */
#include "app/saving/atomic_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "common/fs.hpp"

namespace corv::app::saving {
namespace {

constexpr int kNameAttempts = 16;

// Twelve random letters and digits; a fixed length keeps the name short whatever dest is.
std::string random_part() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char raw[12];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No entropy source: the exclusive create still refuses a clash, and we retry.
      for (size_t i = got; i < sizeof raw; ++i)
        raw[i] = static_cast<unsigned char>(getpid() * 31 + i * 7 + static_cast<size_t>(clock()));
      break;
    }
    got += static_cast<size_t>(n);
  }
  std::string out;
  // sizeof kChars counts the terminating zero, so the divisor is 62: byte 200 gives 200 % 62 = 14,
  // the letter o.
  for (unsigned char c : raw) out += kChars[c % (sizeof kChars - 1)];
  return out;
}

struct TempFile {
  path::Bytes path;
  int fd = -1;
};

Expected<TempFile, IoError> create_temp_in(const path::Bytes& folder) {
  for (int attempt = 0;; ++attempt) {
    path::Bytes candidate = path::join(folder, ".corv-save-" + random_part() + ".tmp");
    auto fd = fs::open_path(candidate, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd) return TempFile{std::move(candidate), *fd};
    // Only a name clash is worth another try; other errors return at once. The sixteenth clash, at
    // attempt 15, returns EEXIST.
    if (fd.error().code != EEXIST || attempt + 1 >= kNameAttempts) return unexpected(fd.error());
  }
}

Expected<void, IoError> sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return unexpected(IoError::last_os_error());
  }
  return {};
}

void sync_folder(const path::Bytes& folder) {
  auto fd = fs::open_path(folder, O_RDONLY | O_DIRECTORY);
  if (!fd) return;
  // The file itself is already on the disk and renamed; a folder that cannot be synced (some
  // file systems refuse) must not turn a replaced file into a reported failure.
  (void)sync_fd(*fd);
  ::close(*fd);
}

}  // namespace

Expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::last_os_error());
    }
    // A write may take only part: if 3 of 10 bytes went out, the loop goes on with the other 7.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Expected<AtomicReplacement, IoError> AtomicReplacement::begin(const path::Bytes& dest) {
  auto folder = path::parent(dest);
  auto name = path::file_name(dest);
  if (!folder || !name) return unexpected(IoError::from_errno(EISDIR));
  if (folder->empty()) folder = ".";
  auto temp = create_temp_in(*folder);
  if (!temp) return unexpected(temp.error());
  AtomicReplacement r;
  r.dest_ = dest;
  r.folder_ = *folder;
  r.temp_ = std::move(temp->path);
  r.fd_ = temp->fd;
  // Exactly 0600 whatever the umask says: the file may hold the user's work.
  if (::fchmod(r.fd_, 0600) != 0) return unexpected(IoError::last_os_error());
  return r;
}

AtomicReplacement::AtomicReplacement(AtomicReplacement&& o) noexcept
    : dest_(std::move(o.dest_)), folder_(std::move(o.folder_)), temp_(std::move(o.temp_)), fd_(o.fd_) {
  o.fd_ = -1;
  // A moved-from string has unspecified content; clearing it keeps the destructor of o from
  // removing the file that now belongs to this object.
  o.temp_.clear();
}

AtomicReplacement& AtomicReplacement::operator=(AtomicReplacement&& o) noexcept {
  if (this != &o) {
    abandon();
    dest_ = std::move(o.dest_);
    folder_ = std::move(o.folder_);
    temp_ = std::move(o.temp_);
    fd_ = o.fd_;
    o.fd_ = -1;
    o.temp_.clear();
  }
  return *this;
}

AtomicReplacement::~AtomicReplacement() { abandon(); }

void AtomicReplacement::abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) (void)fs::remove_file(temp_);
  temp_.clear();
}

Expected<void, IoError> AtomicReplacement::commit() {
  if (fd_ < 0 || temp_.empty()) return unexpected(IoError::from_errno(EBADF));
  auto fail = [&](IoError e) -> Expected<void, IoError> {
    abandon();
    return unexpected(std::move(e));
  };
  // Syncing before the rename keeps a crash from leaving dest naming a file whose data never
  // reached the disk.
  if (auto s = sync_fd(fd_); !s) return fail(s.error());
  int fd = fd_;
  // Cleared before close so that abandon cannot close the number again, when another thread may
  // already have reused it.
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return fail(IoError::last_os_error());
  if (auto r = fs::rename_path(temp_, dest_); !r) return fail(r.error());
  temp_.clear();
  sync_folder(folder_);
  return {};
}

Expected<void, IoError> replace_file_atomically(
    const path::Bytes& dest, const std::function<Expected<void, IoError>(int fd)>& write) {
  auto r = AtomicReplacement::begin(dest);
  if (!r) return unexpected(r.error());
  // On a failed write r goes out of scope uncommitted, which removes the temporary file and leaves
  // dest as it was. The callback must leave the descriptor open, since commit still uses it.
  if (auto w = write(r->fd()); !w) return w;
  return r->commit();
}

Expected<void, IoError> replace_file_atomically(const path::Bytes& dest, std::string_view bytes) {
  return replace_file_atomically(dest, [bytes](int fd) { return write_all(fd, bytes); });
}

}  // namespace corv::app::saving
