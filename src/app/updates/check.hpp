#pragma once
// The update check: fetch the channel's manifest, prove it with its detached Ed25519
// signature, validate it and remember the offered release.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatch.hpp"
#include "app/updates/build.hpp"
#include "app/updates/fetch.hpp"

namespace corv::app::updates {

inline constexpr size_t kManifestLimit = 16384;
inline constexpr size_t kSignatureLimit = 64;

// True only when OpenSSL's pure Ed25519 verification returns 1.
bool verify_manifest_signature(const std::array<uint8_t, 32>& public_key, std::string_view manifest,
                               std::string_view signature);

// The manifest and signature URLs of a build; the signature is named by the SHA-256 of the
// manifest bytes as received.
std::string manifest_url(const Build& build);
std::string signature_url(const Build& build, std::string_view manifest_bytes);

// What a check needs from outside; tests give their own build identity and limits.
struct CheckInputs {
  std::function<std::optional<Build>()> build = embedded_build;
  FetchLimits limits{};
};

Expected<std::optional<UpdateOffer>, std::string> perform_check_update();
Expected<std::optional<UpdateOffer>, std::string> perform_check_update(const CheckInputs& inputs);

// The check_update command body: the offer as {"commit", "sha256", "size"}, null, or the
// message as a JSON string.
CommandAnswer check_update_command();

}  // namespace corv::app::updates
