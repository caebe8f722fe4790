#pragma once
// One update download: the request under the transfer id that may run, read in pieces with
// progress for the page and cancellation noticed at the next read.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/updates/build.hpp"
#include "app/updates/fetch.hpp"
#include "common/expected.hpp"
#include "common/io_error.hpp"

namespace corv::app::updates {

inline constexpr const char* kCancelled = "cancelled";
// "cancelled", of the other kind.
IoError cancelled_error();

// Bytes between progress reports at least this far apart.
inline constexpr uint64_t kProgressStep = 262144;

using ProgressSink = std::function<void(uint64_t received, uint64_t total)>;
using ResourceOpener =
    std::function<Expected<std::unique_ptr<UpdateBody>, std::string>(const std::string& url)>;

// What staging works with.
struct TransferContext {
  uint32_t transfer = 0;
  Release release;
  Build build;
  ProgressSink progress;                    // "corv:update-progress" to the main window
  ResourceOpener open;                      // empty: fetch_update_resource without a whole-request limit
  std::atomic<uint32_t>* active = nullptr;  // null: the process's active transfer id
};

// True while ctx's transfer is the one that may run.
bool transfer_is_active(const TransferContext& ctx);

class UpdateDownload {
 public:
  UpdateDownload(ProgressSink progress, uint64_t total, std::unique_ptr<UpdateBody> body, uint32_t transfer,
                 std::atomic<uint32_t>* active);
  // Fails with "cancelled" once the transfer is no longer the active one; reports progress on
  // the first non-empty read, then every 256 KiB, and on every read once total is reached.
  Expected<size_t, IoError> read(char* buf, size_t len);
  uint64_t received() const { return received_; }
  uint64_t total() const { return total_; }

 private:
  ProgressSink progress_;
  uint64_t last_reported_ = 0;
  uint64_t total_;
  std::unique_ptr<UpdateBody> body_;
  uint64_t received_ = 0;
  uint32_t transfer_;
  std::atomic<uint32_t>* active_;
};

// Opens "{origin}/updates/{path}"; total is the size the caller expects to download (the
// chosen patch's, or the full build's).
Expected<UpdateDownload, IoError> fetch_update_part(const TransferContext& ctx, const std::string& path,
                                                    uint64_t total);

}  // namespace corv::app::updates
