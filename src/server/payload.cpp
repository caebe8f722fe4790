/*
 * Decodes a payload of independent zstd frames into a file through a shared mapping.
 * decode_payload sizes and maps the file, then turns the length table into jobs whose output
 * slices lie end to end without overlap. Worker threads and the caller take jobs from one
 * DecodeJobList, whose lock guards only the taking, and write their slices without further
 * locking. The mapping, the job list and the worker slots must outlive the threads, so all threads
 * are joined before the unmapping and before any result is read.
 */
#include "server/payload.hpp"

#include <endian.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "embedded_server_info.hpp"
#include "server/cpu_quota.hpp"

extern "C" {
extern const unsigned char corv_server_frames[];
extern const unsigned char corv_server_table[];
extern const char corv_server_digest[];
}

namespace corv {

namespace {

constexpr uint32_t kZstdMagic = 0xFD2FB528u;

DecodeFailure damaged() {
  return DecodeFailure{IoError::custom(IoErrorKind::InvalidData, kServerDamaged)};
}

DecodeFailure system_failure(int code) { return DecodeFailure{IoError::from_errno(code)}; }

uint64_t read_le64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return le64toh(v);
}

// One frame, decoded with one call into a buffer of exactly its size.
Expected<void, DecodeFailure> decode_frame(const DecodeJob& job) {
  const unsigned char* in = job.input.data();
  // The flag byte at index 4 is read below, so at least five bytes are needed.
  if (job.input.size() <= 4) return unexpected(damaged());
  uint32_t magic;
  std::memcpy(&magic, in, 4);
  // Bit 2 of the byte after the magic number says that the frame carries a content checksum.
  // Frames without one are refused, so zstd has a checksum to verify for each frame.
  if (le32toh(magic) != kZstdMagic || !(in[4] & 4)) return unexpected(damaged());

  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx)
    return unexpected(DecodeFailure{
        IoError::custom(IoErrorKind::OutOfMemory, "no memory for a decompression context"),
        true});
  // Every frame stands alone: no dictionary.
  if (ZSTD_isError(ZSTD_DCtx_loadDictionary(dctx.get(), nullptr, 0)))
    return unexpected(damaged());
  size_t n = ZSTD_decompressDCtx(dctx.get(), job.output.data(), job.output.size(), in,
                                 job.input.size());
  // A frame that decodes to fewer bytes than the table promised would leave a gap in the file, so
  // it counts as damage too.
  if (ZSTD_isError(n) || n != job.output.size()) return unexpected(damaged());
  return {};
}

// What one extra thread leaves for the caller to read after joining it. ended_normally stays false
// if the thread's body threw.
struct WorkerSlot {
  std::thread thread;
  bool ended_normally = false;
  Expected<void, DecodeFailure> result;
};

}  // namespace

const ServerPayload& embedded_server() {
  static const ServerPayload payload{
      std::span<const unsigned char>(corv_server_frames, generated::kServerFramesSize),
      std::span<const unsigned char>(corv_server_table,
                                     generated::kServerFrameCount * kFrameTableEntrySize),
      generated::kServerFrameCount,
      generated::kServerDecodedSize,
      std::string_view(corv_server_digest, 64),
  };
  return payload;
}

std::string_view server_digest() { return embedded_server().digest; }

std::string_view server_build_id() { return generated::kServerBuildId; }

std::string_view build_id_of(const ServerPayload& payload) { return payload.digest.substr(0, 12); }

// Does no bounds check: index must be below the number of entries the table really holds. Entry 2
// starts at byte 32, with the compressed length first and the decoded length 8 bytes later.
PayloadFrameEntry frame_entry(const ServerPayload& payload, size_t index) {
  const unsigned char* p = payload.table.data() + index * kFrameTableEntrySize;
  return PayloadFrameEntry{read_le64(p), read_le64(p + 8)};
}

std::optional<DecodeJob> DecodeJobList::take() {
  std::lock_guard lk(mu_);
  if (next_ == jobs_.size()) return std::nullopt;
  // Copies two spans, not the bytes they refer to.
  return jobs_[next_++];
}

size_t decode_worker_count(const std::string& root) {
  size_t n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<size_t>(CPU_COUNT(&set));
  // Reached with 0 when the affinity call failed; hardware_concurrency may itself return 0 for
  // unknown.
  if (n == 0) n = std::thread::hardware_concurrency();
  // The quota can only lower a known count: 16 processors with a quota of 2 give 2, while a quota
  // of 32 leaves 16, later capped at 8. If the count is unknown, the quota alone decides.
  if (auto quota = cgroup_cpu_limit(root); quota && (n == 0 || *quota < n)) n = *quota;
  if (n == 0) return 1;
  return n < kMaxDecodeWorkers ? n : kMaxDecodeWorkers;
}

Expected<void, DecodeFailure> decode_server_frames(DecodeJobList& jobs) {
  while (auto job = jobs.take()) {
    auto r = decode_frame(*job);
    // Ends only this worker; the others keep taking the remaining jobs.
    if (!r) return r;
  }
  return {};
}

Expected<void, DecodeFailure> run_decode_worker(DecodeJobList& jobs) {
  return decode_server_frames(jobs);
}

Expected<void, DecodeFailure> decode_payload(const ServerPayload& payload, int fd,
                                             const DecodeOptions& options) {
  // off_t is signed, so a larger size would turn negative in the cast.
  if (payload.decoded_size > static_cast<uint64_t>(INT64_MAX)) return unexpected(damaged());
  auto length = static_cast<off_t>(payload.decoded_size);
  while (::ftruncate(fd, length) != 0)
    if (errno != EINTR) return unexpected(system_failure(errno));
  // A length alone leaves the file sparse: on a full disk or quota the page faults of the
  // mapping would kill the process with SIGBUS. File systems that cannot reserve go on.
  if (length > 0 && options.reserve_space) {
    while (::fallocate(fd, 0, 0, length) != 0) {
      if (errno == EINTR) continue;
      if (errno == EOPNOTSUPP || errno == ENOSYS) break;
      return unexpected(system_failure(errno));
    }
  }

  struct stat st;
  if (::fstat(fd, &st) != 0) return unexpected(system_failure(errno));
  size_t mapped = static_cast<size_t>(st.st_size);
  // mmap refuses a length of 0, so an empty file is mapped with length 1. Each munmap must use the
  // same length.
  void* map = ::mmap(nullptr, mapped ? mapped : 1, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return unexpected(system_failure(errno));
  auto unmap = [&] { ::munmap(map, mapped ? mapped : 1); };
  {
    // A child forked meanwhile (by another thread) must not inherit the mapping.
    auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto start = reinterpret_cast<uintptr_t>(map);
    // madvise needs a start on a page boundary; the length grows by whatever the rounding moved
    // the start back.
    auto aligned = start & ~(page - 1);
    if (::madvise(reinterpret_cast<void*>(aligned), (mapped ? mapped : 1) + (start - aligned),
                  MADV_DONTFORK) != 0) {
      // Saved first because munmap may change errno.
      int e = errno;
      unmap();
      return unexpected(system_failure(e));
    }
  }

  // Every job is checked against the table before any thread starts.
  std::vector<DecodeJob> list;
  list.reserve(payload.frame_count);
  uint64_t in_left = payload.frames.size();
  uint64_t out_left = mapped;
  const unsigned char* in = payload.frames.data();
  auto* out = static_cast<unsigned char*>(map);
  // frame_entry trusts its index, so the table's length has to be checked before the loop.
  if (payload.table.size() < payload.frame_count * kFrameTableEntrySize) {
    unmap();
    return unexpected(damaged());
  }
  for (size_t i = 0; i < payload.frame_count; ++i) {
    auto e = frame_entry(payload, i);
    // Comparing with what is left avoids sums that could overflow. With 100 input bytes, entries
    // of 60 and 50 fail at the second, since only 40 remain.
    if (e.compressed_size > in_left || e.size > out_left) {
      unmap();
      return unexpected(damaged());
    }
    list.push_back(DecodeJob{{in, static_cast<size_t>(e.compressed_size)},
                             {out, static_cast<size_t>(e.size)}});
    in += e.compressed_size;
    out += e.size;
    in_left -= e.compressed_size;
    out_left -= e.size;
  }
  // The frames must use up the input and fill the mapping exactly; a leftover on either side means
  // table and data disagree.
  if (in_left != 0 || out_left != 0) {
    unmap();
    return unexpected(damaged());
  }
  DecodeJobList jobs(std::move(list));

  size_t n = options.workers ? options.workers : decode_worker_count();
  // The caller does one share, so n workers need n - 1 threads. The vector never grows afterwards,
  // because each thread keeps a reference to its slot.
  std::vector<WorkerSlot> workers(n - 1);
  size_t started = 0;
  std::optional<DecodeFailure> start_failure;
  for (auto& w : workers) {
    try {
      w.thread = std::thread([&w, &jobs] {
        // An exception leaving a thread's body would end the process, so it is swallowed here and
        // shows up as ended_normally being false.
        try {
          w.result = run_decode_worker(jobs);
          w.ended_normally = true;
        } catch (...) {
        }
      });
    } catch (const std::system_error& e) {
      start_failure = DecodeFailure{IoError::from_errno(e.code().value()), true};
      start_failure->error.text = "could not start a decoding thread: " + start_failure->error.text;
      break;
    }
    // Counts only threads that exist, so the joins below never touch an empty slot.
    ++started;
    if (options.threads_started) options.threads_started->fetch_add(1);
  }

  // The caller is a worker too; even when a thread failed to start it drains the list, so
  // the started ones end soon.
  auto own = decode_server_frames(jobs);
  // Workers write into the mapping and use jobs, so each must have ended before the unmapping and
  // before this function returns.
  for (size_t i = 0; i < started; ++i) workers[i].thread.join();
  unmap();

  // A thread that could not start fails the call even if the others decoded every frame, and it
  // takes precedence over any decoding failure.
  if (start_failure) return unexpected(std::move(*start_failure));
  if (!own) return own;
  for (size_t i = 0; i < started; ++i) {
    // A worker that threw left no usable result, so this is checked before result.
    if (!workers[i].ended_normally) return unexpected(damaged());
    if (!workers[i].result) return std::move(workers[i].result);
  }
  return {};
}

// Uses the default options, so space is reserved and the worker count is worked out. Only the
// IoError is passed on; cannot_go_on is dropped.
Expected<void, IoError> decode_embedded_server(int fd) {
  auto r = decode_payload(embedded_server(), fd);
  if (!r) return unexpected(std::move(r.error().error));
  return {};
}

}  // namespace corv
