/*
 * Describes a release and its patches, picks the patch that leads from the installed build to the
 * release, and sets the interface through which a download is read in pieces.
 */
#pragma once
// SCRATCH until the update-check headers land; replaced by build.hpp and fetch.hpp.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace corv::app::updates {

struct Build {
  std::string origin;
  std::string name;
  std::string commit;
  uint64_t timestamp = 0;
  std::array<uint8_t, 32> public_key{};
};
struct Patch {
  std::string from;
  std::string sha256;
  uint64_t size = 0;
};
struct Release {
  std::string name;
  uint64_t timestamp = 0;
  std::string commit;
  uint64_t size = 0;
  std::string sha256;
  std::vector<Patch> zstd;
};
inline constexpr uint64_t kMaxPatchedReleaseSize = 134217728;
inline std::optional<Patch> find_patch_entry(const Release& release, std::string_view installed_digest) {
  if (release.size > kMaxPatchedReleaseSize) return std::nullopt;
  for (const auto& p : release.zstd) {
    if (p.from != installed_digest) continue;
    // The cap on p.size comes before the products and keeps them within 64 bits. A patch must be
    // smaller than nine tenths of the release: for 1000 bytes, 899 passes (8990 < 9000) and 900
    // does not. An unfit entry is skipped, so a later one for the same digest can still be chosen.
    if (p.size == 0 || p.size > 67108864 || p.size * 10 >= release.size * 9 || p.sha256.size() != 64) continue;
    return p;
  }
  return std::nullopt;
}
class UpdateBody {
 public:
  virtual ~UpdateBody() = default;
  virtual std::optional<uint64_t> content_length() const = 0;
  virtual Expected<size_t, std::string> read(char* buf, size_t len) = 0;
};
inline Expected<std::unique_ptr<UpdateBody>, std::string> fetch_update_resource(const std::string&, bool) {
  return unexpected(std::string("no fetch yet"));
}

}  // namespace corv::app::updates
