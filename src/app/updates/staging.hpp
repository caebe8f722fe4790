#pragma once
// Staging an offered update beside the installed executable: a folder of its own holding the
// marker, the verified new build and a verified recovery copy of the installed one.
#include <optional>

#include "app/updates/download.hpp"
#include "app/updates/pending_update.hpp"
#include "common/expected.hpp"
#include "common/io_error.hpp"
#include "common/path.hpp"

namespace corv::app::updates {

inline constexpr uint64_t kMaxPatchBase = 134217728;  // 128 MiB
inline constexpr int kPatchWindowLogMax = 27;

// The staged update, or the error; on failure nothing of the attempt is left on disk.
Expected<PendingUpdate, IoError> stage_update(const path::Bytes& installed, const TransferContext& ctx,
                                              bool restart);

// True when the new build was written from the patch; false (after one log line for a
// failure) when the full build must be downloaded instead.
bool apply_update_patch(const std::optional<Patch>& patch, const TransferContext& ctx, const path::Bytes& installed,
                        const path::Bytes& new_build);

// The full build from the download into new_build, verified against the release.
Expected<void, IoError> write_full_build(const path::Bytes& new_build, const Release& release,
                                         UpdateDownload& download);

}  // namespace corv::app::updates
