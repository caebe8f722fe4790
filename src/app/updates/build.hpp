#pragma once
// The running build's identity and the update manifest of its channel: reading, validating,
// and deciding what is offered.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/expected.hpp"
#include "common/json.hpp"

namespace corv::app::updates {

inline constexpr std::string_view kArtifactName = "corvane-desktop-linux-x64";

struct Build {
  std::string origin;  // https base URL; resources live under {origin}/updates/
  std::string name;    // artifact name
  std::string commit;
  uint64_t timestamp = 0;  // Unix seconds; 0: no update feed
  std::array<uint8_t, 32> public_key{};  // Ed25519, the manifests' signer (a build without one has no feed)
};

struct Patch {
  std::string from;    // SHA-256 of the installed executable it applies to
  std::string sha256;  // SHA-256 of the patch file
  uint64_t size = 0;   // bytes of the patch file
};

struct Release {
  std::string name;
  uint64_t timestamp = 0;
  std::string commit;
  uint64_t size = 0;    // bytes of the full new executable
  std::string sha256;   // of the full new executable
  std::vector<Patch> zstd;
};

// What the page is told: {"commit", "sha256", "size"} in this order; size is what will be
// downloaded (the applicable patch, else the full build).
struct UpdateOffer {
  std::string commit;
  std::string sha256;
  uint64_t size = 0;
};

inline constexpr uint64_t kMaxReleaseSize = 536870912;       // 512 MiB
inline constexpr uint64_t kMaxPatchedReleaseSize = 134217728;  // 128 MiB
inline constexpr uint64_t kMaxPatchSize = 67108864;          // 64 MiB

inline constexpr std::string_view kExpectBuild = "struct Build";
inline constexpr std::string_view kExpectRelease = "struct Release";
inline constexpr std::string_view kExpectPatch = "struct Patch";

// The identity compiled into this executable; none when CORV_RECOVERY_INSTALL is set (even
// empty), when it does not parse, when timestamp is 0 or when there is no public key. Read
// afresh on every call.
std::optional<Build> embedded_build();
// The same rules for an identity text (the embedded one, or a test's).
std::optional<Build> build_from_identity(std::string_view json_text);
// The identity text compiled into this executable.
std::string_view embedded_identity_text();

// An error text, no offer (nullopt: nothing newer), or the release.
using ManifestResult = Expected<std::optional<Release>, std::string>;
ManifestResult parse_release_manifest(std::string_view bytes, const Build& build);

// The "zstd" value of a manifest as a list of patches; any problem gives none.
std::optional<std::vector<Patch>> read_patch_list(const json::Value& value);
// "from" 0, "sha256" 1, "size" 2; none for keys that are skipped.
std::optional<int> visit_patch_field(std::string_view key);

// The patch that turns the installed executable (its SHA-256 as 64 lowercase hex) into the
// release, within the size limits; the first passing entry in list order.
std::optional<Patch> find_patch_entry(const Release& release, std::string_view installed_digest);

// The offer for the page. Reads the running executable only when the release lists patches;
// a failure there only loses the patch.
std::optional<UpdateOffer> describe_update_offer(const std::optional<Release>& release);
// The same with the installed digest given (none: no patch applies).
UpdateOffer describe_update_offer_for(const Release& release,
                                      const std::optional<std::string>& installed_digest);

// {"commit", "sha256", "size"} in this order, or null.
json::Ordered update_offer_json(const std::optional<UpdateOffer>& offer);

// 64 characters of 0-9 and a-f.
bool is_sha256_hex(std::string_view s);

}  // namespace corv::app::updates
