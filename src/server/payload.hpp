#pragma once
// The embedded server: independent zstd frames, a table of their compressed and decoded
// lengths and the SHA-256 of the decoded executable, all in the program's read-only data.
// Decoding writes the frames in parallel straight into a shared mapping of a file.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/io_error.hpp"

namespace corv {

inline constexpr const char* kServerDamaged = "the embedded server is damaged";
inline constexpr size_t kMaxDecodeWorkers = 8;
inline constexpr size_t kFrameTableEntrySize = 16;

// A payload in the embedded layout. The embedded one comes from the build; tests and the
// benchmark make their own.
struct ServerPayload {
  std::span<const unsigned char> frames;
  std::span<const unsigned char> table;  // frame_count entries of kFrameTableEntrySize bytes
  size_t frame_count = 0;
  uint64_t decoded_size = 0;
  std::string_view digest;  // 64 lowercase hex characters
};

const ServerPayload& embedded_server();
// The expected SHA-256 of the embedded server, and its first 12 characters.
std::string_view server_digest();
std::string_view server_build_id();
std::string_view build_id_of(const ServerPayload& payload);

struct PayloadFrameEntry {
  uint64_t compressed_size = 0;
  uint64_t size = 0;
};
PayloadFrameEntry frame_entry(const ServerPayload& payload, size_t index);

// One frame to decode into its own slice of the mapping.
struct DecodeJob {
  std::span<const unsigned char> input;
  std::span<unsigned char> output;
};

// The jobs in table order, shared by every worker; the lock is held only to take one.
class DecodeJobList {
 public:
  explicit DecodeJobList(std::vector<DecodeJob> jobs) : jobs_(std::move(jobs)) {}
  std::optional<DecodeJob> take();

 private:
  std::mutex mu_;
  std::vector<DecodeJob> jobs_;
  size_t next_ = 0;
};

// A decoding failure. `cannot_go_on` marks a thread or a decompression context that could
// not be had: the machine is out of resources rather than the payload being damaged.
struct DecodeFailure {
  IoError error;
  bool cannot_go_on = false;
};

struct DecodeOptions {
  size_t workers = 0;  // 0: decode_worker_count()
  std::atomic<size_t>* threads_started = nullptr;  // counts extra worker threads
  // Reserve the file's blocks before writing through the mapping: a file on disk that cannot
  // get them fails with ENOSPC here instead of a page fault killing the process with SIGBUS.
  // A memory file has no disk to fill, and reserving it would clear every page on one thread
  // before any worker starts.
  bool reserve_space = true;
};

// The machine's available parallelism (the affinity mask, and a control-group CPU quota read
// under `root`, see cgroup_cpu_limit), at most 8; 1 when it cannot be determined.
size_t decode_worker_count(const std::string& root = "");

// Takes jobs until none is left; stops at its first failure.
Expected<void, DecodeFailure> decode_server_frames(DecodeJobList& jobs);
// The body of each extra worker thread.
Expected<void, DecodeFailure> run_decode_worker(DecodeJobList& jobs);

// Sets the file's length to the decoded size, reserves its space when asked and decodes the
// payload into it. The descriptor must be readable and writable; it stays open.
Expected<void, DecodeFailure> decode_payload(const ServerPayload& payload, int fd,
                                             const DecodeOptions& options = {});
// The same for the embedded server.
Expected<void, IoError> decode_embedded_server(int fd);

}  // namespace corv
