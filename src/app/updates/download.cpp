/*
 * Wraps an update body so that each read first checks that its transfer id is still the active
 * one, then counts the bytes and reports progress. Changing the active id is all it takes to
 * cancel: the next read fails, while a read already waiting on the network finishes first.
 */
#include "app/updates/download.hpp"

#include "app/commands.hpp"

namespace corv::app::updates {

IoError cancelled_error() { return IoError::custom(IoErrorKind::Other, kCancelled); }

namespace {
std::atomic<uint32_t>& active_of(std::atomic<uint32_t>* a) { return a ? *a : active_transfer(); }
}  // namespace

bool transfer_is_active(const TransferContext& ctx) {
  // Id 0 never counts as active, even when the active id is itself 0.
  return ctx.transfer != 0 && active_of(ctx.active).load() == ctx.transfer;
}

UpdateDownload::UpdateDownload(ProgressSink progress, uint64_t total, std::unique_ptr<UpdateBody> body,
                               uint32_t transfer, std::atomic<uint32_t>* active)
    : progress_(std::move(progress)), total_(total), body_(std::move(body)), transfer_(transfer), active_(active) {}

Expected<size_t, IoError> UpdateDownload::read(char* buf, size_t len) {
  if (transfer_ == 0 || active_of(active_).load() != transfer_) return unexpected(cancelled_error());
  auto n = body_->read(buf, len);
  if (!n) return unexpected(IoError::custom(IoErrorKind::Other, n.error()));
  received_ += *n;
  // With a total of 600000 and reads of 100000 bytes, reports come at 100000, 400000 and 600000:
  // at 300000 only 200000 bytes have passed since the last one. The empty read at the end reports
  // nothing.
  if (*n > 0 && (received_ - last_reported_ >= kProgressStep || last_reported_ == 0 || received_ >= total_)) {
    if (progress_) progress_(received_, total_);
    last_reported_ = received_;
  }
  return *n;
}

Expected<UpdateDownload, IoError> fetch_update_part(const TransferContext& ctx, const std::string& path,
                                                    uint64_t total) {
  if (!transfer_is_active(ctx)) return unexpected(cancelled_error());
  std::string url = ctx.build.origin + "/updates/" + path;
  // No whole-request limit here, since a large file may rightly take longer; the connect and stall
  // limits still apply.
  auto body = ctx.open ? ctx.open(url) : fetch_update_resource(url, false);
  if (!body) return unexpected(IoError::custom(IoErrorKind::Other, body.error()));
  return UpdateDownload(ctx.progress, total, std::move(*body), ctx.transfer, ctx.active);
}

}  // namespace corv::app::updates
