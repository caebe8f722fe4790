/*
 * Fills a staging folder beside the installed executable with the new build and a recovery copy of
 * the installed one. stage_update locks the executable's folder, makes the staging folder and its
 * marker, then tries a patch against the installed file and falls back to the full download. Each
 * build is written under a temporary name and gets its final name only after its checks have
 * passed. The PendingUpdate being filled owns the lock and the folder, so a failure on the way
 * undoes both.
 */
#include "app/updates/staging.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <memory>
#include <new>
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

// Goes with InvalidData in both build writers, the kind that finish_update_download reports as
// "verification".
const char* const kMismatch = "Update size or SHA-256 mismatch.";

IoError other(std::string text) { return IoError::custom(IoErrorKind::Other, std::move(text)); }

// A running SHA-256. hex() finalises the context, so it may be called once only and no data may be
// added after it.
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
  // The source is left with fd -1 and an empty path, so its destructor touches nothing. Without
  // that, handing the object out of create would delete the file.
  StagedTemp(StagedTemp&& o) noexcept : t_(std::exchange(o.t_, TempFile{})) {}
  StagedTemp& operator=(StagedTemp&&) = delete;
  ~StagedTemp() {
    if (t_.fd >= 0) ::close(t_.fd);
    if (!t_.path.empty()) (void)fs::remove_file(t_.path);
  }
  int fd() const { return t_.fd; }
  // Syncs before the move, so that the final name does not appear ahead of the contents on disk.
  // The -1 keeps the destructor from closing the descriptor twice, and the path is cleared only
  // after the move has worked, so a failed move still gets the temporary file removed. fd() is of
  // no use afterwards.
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

// Writes and hashes pieces on a thread of its own, so that decoding and writing overlap; at
// most kChunks pieces of kChunkSize wait in memory. Writeback is started as the file grows,
// so that the final sync has little left to do.
class ChunkWriter {
 public:
  static constexpr size_t kChunkSize = 256 * 1024;
  static constexpr size_t kChunks = 4;
  // 8 MiB, or 32 full pieces of 256 KiB.
  static constexpr uint64_t kWritebackStep = 8 << 20;

  // Of the four pieces one becomes current_ and three stay free. The thread is started in the
  // body, when all members are constructed, because run uses them at once.
  explicit ChunkWriter(int fd) : fd_(fd) {
    for (size_t i = 0; i < kChunks; ++i) free_.push_back(std::make_unique<char[]>(kChunkSize));
    current_ = take_free();
    try {
      thread_ = std::thread([this] { run(); });
    } catch (...) {
      inline_ = true;  // no thread: the caller writes
    }
  }
  // Joins the thread also when the caller leaves early on an error; destroying a std::thread that
  // is still joinable would end the process. The descriptor must stay open until this is done.
  ~ChunkWriter() { (void)finish(); }
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  // Room left in the current piece, and where it starts.
  char* space() { return current_.get() + used_; }
  size_t room() const { return kChunkSize - used_; }
  void filled(size_t n) {
    used_ += n;
    // A full piece is handed over at once, so room() is never 0 between calls and the next read
    // can ask for at least one byte.
    if (used_ == kChunkSize) hand_over();
  }
  // The hex digest of everything written, or the first write error.
  Expected<std::string, IoError> finish() {
    // The destructor calls this again after the caller has; done_ spares it a second join.
    if (done_) return result();
    if (used_ > 0) hand_over();
    if (!inline_) {
      {
        std::lock_guard lk(mu_);
        // Set under mu_, so the thread cannot miss it between testing its condition and going to
        // sleep.
        stop_ = true;
      }
      cv_.notify_all();
      thread_.join();
    }
    done_ = true;
    return result();
  }

 private:
  using Chunk = std::unique_ptr<char[]>;

  Expected<std::string, IoError> result() {
    if (error_) return unexpected(*error_);
    // Kept, because sha_ can be finalised only once while result() may run twice.
    if (digest_.empty()) digest_ = sha_.hex();
    return digest_;
  }
  Chunk take_free() {
    std::unique_lock lk(mu_);
    // Waits while the other pieces are all queued or being written, which holds a fast decoder to
    // the pace of the disk.
    cv_.wait(lk, [&] { return !free_.empty(); });
    Chunk c = std::move(free_.front());
    free_.pop_front();
    return c;
  }
  void hand_over() {
    // Without a thread the piece is written on the spot, and current_ is simply filled again from
    // its start.
    if (inline_) {
      write_piece(current_.get(), used_);
      used_ = 0;
      return;
    }
    {
      std::lock_guard lk(mu_);
      full_.emplace_back(std::move(current_), used_);
    }
    cv_.notify_all();
    used_ = 0;
    current_ = take_free();
  }
  void write_piece(const char* data, size_t n) {
    // After the first error pieces are dropped unwritten, but run still returns them to free_, so
    // the caller does not wait for good and learns of the error from finish.
    if (error_) return;
    if (auto w = write_all(fd_, data, n); !w) {
      error_ = w.error();
      return;
    }
    sha_.update(data, n);
    written_ += n;
    // Asks the kernel to start writing the new range, without waiting for it. The result is
    // ignored because this is only a head start; the later fsync is what counts.
    if (written_ - synced_ >= kWritebackStep) {
      (void)::sync_file_range(fd_, static_cast<off_t>(synced_), static_cast<off_t>(written_ - synced_),
                              SYNC_FILE_RANGE_WRITE);
      synced_ = written_;
    }
  }
  void run() {
    for (;;) {
      std::pair<Chunk, size_t> piece;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stop_ || !full_.empty(); });
        // An empty queue at this point means that stop_ is set. Pieces queued before the stop are
        // thus still written.
        if (full_.empty()) return;
        piece = std::move(full_.front());
        full_.pop_front();
      }
      // Runs outside the lock, so the caller can fill and queue further pieces during the write.
      write_piece(piece.first.get(), piece.second);
      {
        std::lock_guard lk(mu_);
        free_.push_back(std::move(piece.first));
      }
      cv_.notify_all();
    }
  }

  int fd_;
  Sha256 sha_;
  std::optional<IoError> error_;  // written by the thread, read after the join
  std::string digest_;
  uint64_t written_ = 0, synced_ = 0;
  // Guards free_, full_ and stop_. current_ and used_ belong to the caller; sha_, error_ and the
  // two counters belong to the thread until it is joined.
  std::mutex mu_;
  // Shared by both sides, which wait for different conditions, hence notify_all.
  std::condition_variable cv_;
  std::deque<Chunk> free_;
  std::deque<std::pair<Chunk, size_t>> full_;
  bool stop_ = false;
  Chunk current_;
  size_t used_ = 0;
  std::thread thread_;
  bool inline_ = false;
  bool done_ = false;
};

// The patched build: decoded in 8 KiB steps through a limit of release.size + 1 bytes,
// written and hashed by a ChunkWriter, synced, checked and moved to dest.
template <class Read>
Expected<void, IoError> write_decoded_build(const path::Bytes& dest, const Release& release, Read&& read) {
  // The temporary file goes into dest's own folder, because neither a rename nor a hard link can
  // cross file systems.
  auto folder = path::parent(dest);
  auto temp = StagedTemp::create(folder ? *folder : path::Bytes("."));
  if (!temp) return unexpected(temp.error());
  // One byte over the size is enough to expose a source that is too long. For a size of 100 the
  // limit is 101, so a source of 500 bytes stops at copied = 101 and fails the check below.
  const uint64_t limit = release.size + 1;
  uint64_t copied = 0;
  std::string digest;
  {
    // Declared after temp, so on the error returns too the thread is joined before the descriptor
    // is closed.
    ChunkWriter writer(temp->fd());
    while (copied < limit) {
      // room() counts here because read may give less than asked, and a piece may then have fewer
      // than kStep bytes left.
      size_t want = static_cast<size_t>(std::min<uint64_t>({kStep, limit - copied, writer.room()}));
      auto n = read(writer.space(), want);
      if (!n) {
        if (n.error().kind == IoErrorKind::Interrupted) continue;
        return unexpected(n.error());
      }
      if (*n == 0) break;
      writer.filled(*n);
      copied += *n;
    }
    auto d = writer.finish();
    if (!d) return unexpected(d.error());
    digest = std::move(*d);
  }
  if (auto s = sync_fd(temp->fd()); !s) return s;
  // The digest is that of the bytes handed to write; unlike write_verified_build, this does not
  // read the file back.
  if (copied != release.size || digest != release.sha256)
    return unexpected(IoError::custom(IoErrorKind::InvalidData, kMismatch));
  return temp->finish_into(dest);
}

// Copies the download into a new temporary file through a limit of release.size + 1 bytes in
// 8 KiB steps, syncs it, checks its size and the SHA-256 of the file as written, and moves it
// to dest.
template <class Read>
Expected<void, IoError> write_verified_build(const path::Bytes& dest, const Release& release, Read&& read) {
  auto folder = path::parent(dest);
  auto temp = StagedTemp::create(folder ? *folder : path::Bytes("."));
  if (!temp) return unexpected(temp.error());
  const uint64_t limit = release.size + 1;
  uint64_t copied = 0;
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
    copied += *n;
  }
  if (auto s = sync_fd(temp->fd()); !s) return s;
  // Compared before the file is read back, so a wrong length costs no second pass.
  if (copied != release.size) return unexpected(IoError::custom(IoErrorKind::InvalidData, kMismatch));
  // Writing left the offset at the end of the file.
  if (::lseek(temp->fd(), 0, SEEK_SET) < 0) return unexpected(IoError::last_os_error());
  auto digest = sha256_of_fd(temp->fd());
  if (!digest) return unexpected(digest.error());
  if (*digest != release.sha256) return unexpected(IoError::custom(IoErrorKind::InvalidData, kMismatch));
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

// The base of a patch, read whole. Not zero-filled first: the read fills it.
struct Base {
  std::unique_ptr<char[]> bytes;
  size_t size = 0;
};

Expected<Base, IoError> read_whole_fd(int fd, uint64_t size) {
  Base b;
  // With nothrow a failed allocation becomes ENOMEM, which ends only the patch attempt, instead of
  // an exception. An empty file still gets one byte, so that null can only mean failure.
  b.bytes.reset(new (std::nothrow) char[size ? size : 1]);
  if (!b.bytes) return unexpected(IoError::from_errno(ENOMEM));
  while (b.size < size) {
    ssize_t n = ::read(fd, b.bytes.get() + b.size, size - b.size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(IoError::last_os_error());
    if (n == 0) break;  // a file that shrank meanwhile decodes against what it holds now
    b.size += static_cast<size_t>(n);
  }
  return b;
}

struct DctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Decoded bytes of the patch with the base as reference prefix, read in pieces.
class PatchDecoder {
 public:
  // Neither input is copied: the context refers to the base and in_ points into the patch, so both
  // must outlive the decoder unchanged. try_patch holds them as locals until the copy is over.
  static Expected<PatchDecoder, IoError> open(const Base& base, const std::string& patch) {
    std::unique_ptr<ZSTD_DCtx, DctxFree> d(ZSTD_createDCtx());
    if (!d) return unexpected(other("zstd: could not create a decompression context"));
    // Bounds the window a frame may ask for, given as a power of two, and with it the memory used.
    // A frame that needs more fails to decode.
    size_t r = ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, kPatchWindowLogMax);
    // Raw content, not a dictionary: the base is the frame's reference prefix.
    if (!ZSTD_isError(r)) r = ZSTD_DCtx_refPrefix(d.get(), base.bytes.get(), base.size);
    if (ZSTD_isError(r)) return unexpected(zstd_error(r));
    return PatchDecoder(std::move(d), patch);
  }

  // Gives 0 only when the input is used up and its last frame was complete; an empty patch is an
  // error, since frame_done_ starts false. The loop goes on while zstd takes input without giving
  // output, because write_decoded_build would read a 0 as the end.
  Expected<size_t, IoError> read(char* buf, size_t len) {
    ZSTD_outBuffer out{buf, len, 0};
    while (out.pos == 0) {
      if (in_.pos == in_.size) {
        if (!frame_done_) return unexpected(other("zstd: the patch ends inside a frame"));
        return size_t{0};
      }
      size_t r = ZSTD_decompressStream(d_.get(), &out, &in_);
      if (ZSTD_isError(r)) return unexpected(zstd_error(r));
      // zstd returns 0 once a frame is fully decoded and flushed, and a nonzero hint while more is
      // to come.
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
  return write_decoded_build(new_build, release, [&](char* b, size_t n) { return d->read(b, n); });
}

// Fetches and checks the patch, then decodes it against the installed file into new_build.
// Failures come back as errors and not as false, so that apply_update_patch has a text to log.
Expected<bool, IoError> try_patch(const Patch& patch, const TransferContext& ctx, const path::Bytes& installed,
                                  const path::Bytes& new_build) {
  auto download = fetch_update_part(ctx, patch.sha256 + "/" + ctx.release.name + ".zst", patch.size);
  if (!download) return unexpected(download.error());
  // One byte more than announced, so a body that is too long shows up as a wrong size.
  auto bytes = read_download(*download, patch.size + 1);
  if (!bytes) return unexpected(bytes.error());
  // Checked before decoding, so zstd is given only the bytes that the release entry names.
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
  // Tested before the read, because the base is held in memory whole.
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
    // Six characters out of 62 give about 57 billion suffixes, so three taken names in a row hint
    // at a repeated sequence rather than chance. The fourth try starts from a fresh seed.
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
  // Closes the source on each return below.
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
    // Hashes the very bytes that were copied, so a matching digest vouches for the copy and not
    // just for the source.
    sha.update(buf.data(), static_cast<size_t>(n));
  }
  // Keeps the read, write and execute bits only: 04755 becomes 0755. They are set before the file
  // gets its final name.
  if (::fchmod(temp->fd(), st.st_mode & 0777) != 0) return unexpected(IoError::last_os_error());
  // The file was replaced or altered since stage_update hashed it. finish_update_download turns
  // this kind into "installed_changed".
  if (sha.hex() != installed_digest)
    return unexpected(IoError::custom(IoErrorKind::ResourceBusy, "The installed app changed during download."));
  return temp->finish_into(dest);
}

}  // namespace

Expected<void, IoError> write_full_build(const path::Bytes& new_build, const Release& release,
                                         UpdateDownload& download) {
  return write_verified_build(new_build, release, [&](char* b, size_t n) { return download.read(b, n); });
}

// False asks for the full build, either because no patch fits or after a failure that is logged
// here. A failed attempt leaves nothing of its own at new_build, since the move there is its last
// step, so the full download can take the same name.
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

  // Made absolute so that staging_folder still names the same place when it is removed, even if
  // the working directory has changed by then.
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
  // This one digest chooses the patch, lets write_recovery_copy notice a file that changed during
  // the download, and is filed as installed_digest.
  auto digest = sha256_of_file(installed);
  if (!digest) return unexpected(digest.error());

  // Both files end up in one folder through a move that does not replace, so the new build's name
  // has to differ from the installed one, which the recovery copy keeps.
  const path::Bytes new_build = path::join(*staging, next_build_name(*name));
  const path::Bytes recovery = path::join(*staging, *name);

  if (!apply_update_patch(find_patch_entry(ctx.release, *digest), ctx, installed, new_build)) {
    auto download = fetch_update_part(ctx, ctx.release.sha256 + "/" + ctx.release.name, ctx.release.size);
    if (!download) return unexpected(download.error());
    if (auto w = write_full_build(new_build, ctx.release, *download); !w) return unexpected(w.error());
  }

  auto st = fs::stat_path(installed);
  if (!st) return unexpected(st.error());
  // create_temp_file made the file with mode 0600; it takes over the installed file's permission
  // bits, without which it could not be run.
  if (::chmod(new_build.c_str(), st->st_mode & 0777) != 0) return unexpected(IoError::last_os_error());

  if (auto r = write_recovery_copy(installed, recovery, *digest); !r) return unexpected(r.error());

  // Filled in last, since a drop after any failure above needs only the folder and the lock.
  staged.installed_path = installed;
  staged.installed_digest = std::move(*digest);
  staged.new_digest = ctx.release.sha256;
  staged.restart = restart;
  return staged;
}

}  // namespace corv::app::updates
