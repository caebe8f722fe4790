#include "app/updates/staging.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "app/updates/cleanup.hpp"
#include "app/updates/files.hpp"
#include "common/fs.hpp"
#include "common/sha256.hpp"
#include "data/log.hpp"

namespace corv::app::updates {
namespace {

constexpr size_t kStep = 8192;
constexpr int kNameAttempts = 65536;

const char* const kMismatch = "Update size or SHA-256 mismatch.";

IoError other(std::string text) { return IoError::custom(IoErrorKind::Other, std::move(text)); }

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const char* data, size_t len) { EVP_DigestUpdate(ctx_, data, len); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    return to_hex(md, n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// A temporary file in the staging folder that is removed unless it was moved into place.
class StagedTemp {
 public:
  static Expected<StagedTemp, IoError> create(const path::Bytes& folder) {
    auto t = create_temp_file(folder);
    if (!t) return unexpected(t.error());
    return StagedTemp(std::move(*t));
  }
  StagedTemp(StagedTemp&& o) noexcept : t_(std::exchange(o.t_, TempFile{})) {}
  StagedTemp& operator=(StagedTemp&&) = delete;
  ~StagedTemp() {
    if (t_.fd >= 0) ::close(t_.fd);
    if (!t_.path.empty()) (void)fs::remove_file(t_.path);
  }
  int fd() const { return t_.fd; }
  Expected<void, IoError> finish_into(const path::Bytes& dest) {
    if (auto s = sync_fd(t_.fd); !s) return s;
    ::close(t_.fd);
    t_.fd = -1;
    if (auto m = move_no_replace(t_.path, dest); !m) return m;
    t_.path.clear();
    return {};
  }

 private:
  explicit StagedTemp(TempFile t) : t_(std::move(t)) {}
  TempFile t_;
};

// Copies source (read(buf, len) -> bytes, 0 at the end) into a new temporary file through a
// limit of release.size + 1 bytes in 8 KiB steps, then checks size and SHA-256 and moves the
// file to dest. hash_read_back: hash the file as written on disk, else the bytes as copied.
template <class Read>
Expected<void, IoError> write_verified_build(const path::Bytes& dest, const Release& release, Read&& read,
                                             bool hash_read_back) {
  auto folder = path::parent(dest);
  auto temp = StagedTemp::create(folder ? *folder : path::Bytes("."));
  if (!temp) return unexpected(temp.error());
  const uint64_t limit = release.size + 1;
  uint64_t copied = 0;
  Sha256 sha;
  std::vector<char> buf(kStep);
  while (copied < limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kStep, limit - copied));
    auto n = read(buf.data(), want);
    if (!n) {
      if (n.error().kind == IoErrorKind::Interrupted) continue;
      return unexpected(n.error());
    }
    if (*n == 0) break;
    if (auto w = write_all(temp->fd(), buf.data(), *n); !w) return unexpected(w.error());
    if (!hash_read_back) sha.update(buf.data(), *n);
    copied += *n;
  }
  if (auto s = sync_fd(temp->fd()); !s) return s;
  if (copied != release.size) return unexpected(IoError::custom(IoErrorKind::InvalidData, kMismatch));
  std::string digest;
  if (hash_read_back) {
    if (::lseek(temp->fd(), 0, SEEK_SET) < 0) return unexpected(IoError::last_os_error());
    auto d = sha256_of_fd(temp->fd());
    if (!d) return unexpected(d.error());
    digest = std::move(*d);
  } else {
    digest = sha.hex();
  }
  if (digest != release.sha256) return unexpected(IoError::custom(IoErrorKind::InvalidData, kMismatch));
  return temp->finish_into(dest);
}

// The whole remaining download, at most limit bytes.
Expected<std::string, IoError> read_download(UpdateDownload& d, uint64_t limit) {
  std::string out;
  std::vector<char> buf(64 * 1024);
  while (out.size() < limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - out.size()));
    auto n = d.read(buf.data(), want);
    if (!n) {
      if (n.error().kind == IoErrorKind::Interrupted) continue;
      return unexpected(n.error());
    }
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

Expected<std::string, IoError> read_whole_fd(int fd, uint64_t size) {
  std::string out;
  out.resize(size);
  uint64_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, out.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(IoError::last_os_error());
    if (n == 0) break;
    got += static_cast<uint64_t>(n);
  }
  // A file that shrank meanwhile decodes against what it holds now.
  out.resize(got);
  return out;
}

struct DctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Decoded bytes of the patch with the base as reference prefix, read in pieces.
class PatchDecoder {
 public:
  static Expected<PatchDecoder, IoError> open(const std::string& base, const std::string& patch) {
    std::unique_ptr<ZSTD_DCtx, DctxFree> d(ZSTD_createDCtx());
    if (!d) return unexpected(other("zstd: could not create a decompression context"));
    size_t r = ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, kPatchWindowLogMax);
    // Raw content, not a dictionary: the base is the frame's reference prefix.
    if (!ZSTD_isError(r)) r = ZSTD_DCtx_refPrefix(d.get(), base.data(), base.size());
    if (ZSTD_isError(r)) return unexpected(zstd_error(r));
    return PatchDecoder(std::move(d), patch);
  }

  Expected<size_t, IoError> read(char* buf, size_t len) {
    ZSTD_outBuffer out{buf, len, 0};
    while (out.pos == 0) {
      if (in_.pos == in_.size) {
        if (!frame_done_) return unexpected(other("zstd: the patch ends inside a frame"));
        return size_t{0};
      }
      size_t r = ZSTD_decompressStream(d_.get(), &out, &in_);
      if (ZSTD_isError(r)) return unexpected(zstd_error(r));
      frame_done_ = r == 0;
    }
    return out.pos;
  }

 private:
  PatchDecoder(std::unique_ptr<ZSTD_DCtx, DctxFree> d, const std::string& patch)
      : d_(std::move(d)), in_{patch.data(), patch.size(), 0} {}
  static IoError zstd_error(size_t r) { return other(std::string("zstd: ") + ZSTD_getErrorName(r)); }
  std::unique_ptr<ZSTD_DCtx, DctxFree> d_;
  ZSTD_inBuffer in_;
  bool frame_done_ = false;
};

Expected<void, IoError> write_patched_build(const path::Bytes& new_build, const Release& release,
                                            PatchDecoder decoder) {
  // The decoder (and its window) goes as soon as the copy ends.
  auto d = std::make_unique<PatchDecoder>(std::move(decoder));
  return write_verified_build(new_build, release, [&](char* b, size_t n) { return d->read(b, n); }, false);
}

Expected<bool, IoError> try_patch(const Patch& patch, const TransferContext& ctx, const path::Bytes& installed,
                                  const path::Bytes& new_build) {
  auto download = fetch_update_part(ctx, patch.sha256 + "/" + ctx.release.name + ".zst", patch.size);
  if (!download) return unexpected(download.error());
  auto bytes = read_download(*download, patch.size + 1);
  if (!bytes) return unexpected(bytes.error());
  if (bytes->size() != patch.size || hex_digest(*bytes) != patch.sha256)
    return unexpected(other("Update patch size or SHA-256 mismatch."));

  auto fd = fs::open_path(installed, O_RDONLY);
  if (!fd) return unexpected(fd.error());
  struct stat st {};
  if (fstat(*fd, &st) != 0) {
    IoError e = IoError::last_os_error();
    ::close(*fd);
    return unexpected(e);
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxPatchBase) {
    ::close(*fd);
    return unexpected(other("Update base too large."));
  }
  auto base = read_whole_fd(*fd, static_cast<uint64_t>(st.st_size));
  ::close(*fd);
  if (!base) return unexpected(base.error());

  auto decoder = PatchDecoder::open(*base, *bytes);
  if (!decoder) return unexpected(decoder.error());
  if (auto w = write_patched_build(new_build, ctx.release, std::move(*decoder)); !w) return unexpected(w.error());
  return true;
}

// "corvane-previous-" plus six letters or digits, made with mode 0700 (only the owner reads
// the builds inside while they wait).
Expected<path::Bytes, IoError> create_staging_folder(const path::Bytes& folder) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    if (attempt == 3) reseed_random_names();
    path::Bytes p = path::join(folder, std::string(kStagingPrefix) + random_name_suffix());
    auto made = fs::create_dir(p, 0700);
    if (made) return p;
    int code = made.error().code;
    if (code == EEXIST || code == EADDRINUSE) continue;
    return unexpected(IoError{made.error().kind, code, made.error().text + " at path " + p});
  }
  return unexpected(IoError::custom(IoErrorKind::AlreadyExists,
                                    "too many temporary files exist at path " +
                                        path::join(folder, kStagingPrefix)));
}

Expected<void, IoError> write_marker(const path::Bytes& folder) {
  auto fd = fs::open_path(path::join(folder, kMarkerName), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) return unexpected(fd.error());
  auto s = sync_fd(*fd);
  ::close(*fd);
  return s;
}

// Copies the installed executable (bytes and permission bits) into a temporary file and moves
// it to dest, provided its bytes still have the digest taken at the start.
Expected<void, IoError> write_recovery_copy(const path::Bytes& installed, const path::Bytes& dest,
                                            const std::string& installed_digest) {
  auto folder = path::parent(dest);
  auto temp = StagedTemp::create(folder ? *folder : path::Bytes("."));
  if (!temp) return unexpected(temp.error());
  auto src = fs::open_path(installed, O_RDONLY);
  if (!src) return unexpected(src.error());
  struct SrcClose {
    int fd;
    ~SrcClose() { ::close(fd); }
  } closer{*src};
  struct stat st {};
  if (fstat(*src, &st) != 0) return unexpected(IoError::last_os_error());
  Sha256 sha;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::read(*src, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(IoError::last_os_error());
    if (n == 0) break;
    if (auto w = write_all(temp->fd(), buf.data(), static_cast<size_t>(n)); !w) return w;
    sha.update(buf.data(), static_cast<size_t>(n));
  }
  if (::fchmod(temp->fd(), st.st_mode & 0777) != 0) return unexpected(IoError::last_os_error());
  if (sha.hex() != installed_digest)
    return unexpected(IoError::custom(IoErrorKind::ResourceBusy, "The installed app changed during download."));
  return temp->finish_into(dest);
}

}  // namespace

Expected<void, IoError> write_full_build(const path::Bytes& new_build, const Release& release,
                                         UpdateDownload& download) {
  return write_verified_build(new_build, release, [&](char* b, size_t n) { return download.read(b, n); }, true);
}

bool apply_update_patch(const std::optional<Patch>& patch, const TransferContext& ctx, const path::Bytes& installed,
                        const path::Bytes& new_build) {
  if (!patch) return false;
  auto done = try_patch(*patch, ctx, installed, new_build);
  if (done) return true;
  log_line("Update patch failed, downloading full build: " + done.error().text);
  return false;
}

Expected<PendingUpdate, IoError> stage_update(const path::Bytes& installed, const TransferContext& ctx,
                                              bool restart) {
  auto parent = path::parent(installed);
  auto name = path::file_name(installed);
  if (!parent || parent->empty() || !name) return unexpected(other("Missing executable folder."));
  path::Bytes folder = *parent;

  // From here on the record owns what exists: a failure drops it, which removes the folder
  // (while the lock is still held) and closes the lock.
  PendingUpdate staged;
  auto lock = lock_exclusive(folder);
  if (!lock) return unexpected(lock.error());
  staged.lock_fd = *lock;

  if (!path::is_absolute(folder)) {
    char* cwd = ::getcwd(nullptr, 0);
    if (!cwd) return unexpected(IoError::last_os_error());
    folder = path::join(cwd, folder);
    std::free(cwd);
  }
  auto staging = create_staging_folder(folder);
  if (!staging) return unexpected(staging.error());
  staged.staging_folder = *staging;

  if (auto m = write_marker(*staging); !m) return unexpected(m.error());
  auto digest = sha256_of_file(installed);
  if (!digest) return unexpected(digest.error());

  const path::Bytes new_build = path::join(*staging, next_build_name(*name));
  const path::Bytes recovery = path::join(*staging, *name);

  if (!apply_update_patch(find_patch_entry(ctx.release, *digest), ctx, installed, new_build)) {
    auto download = fetch_update_part(ctx, ctx.release.sha256 + "/" + ctx.release.name, ctx.release.size);
    if (!download) return unexpected(download.error());
    if (auto w = write_full_build(new_build, ctx.release, *download); !w) return unexpected(w.error());
  }

  auto st = fs::stat_path(installed);
  if (!st) return unexpected(st.error());
  if (::chmod(new_build.c_str(), st->st_mode & 0777) != 0) return unexpected(IoError::last_os_error());

  if (auto r = write_recovery_copy(installed, recovery, *digest); !r) return unexpected(r.error());

  staged.installed_path = installed;
  staged.installed_digest = std::move(*digest);
  staged.new_digest = ctx.release.sha256;
  staged.restart = restart;
  return staged;
}

}  // namespace corv::app::updates
