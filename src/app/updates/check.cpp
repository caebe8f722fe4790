/*
 * Runs one update check from start to finish under the shared update state. The build's identity
 * gives the manifest's URL, the manifest's bytes give the signature's URL, and parsing starts only
 * after the signature has been verified. An accepted release is stored in the state's offered
 * field, and the page gets a summary made from that stored value. A failing step returns its text
 * at once, and the command wrapper passes that text on as a JSON string.
 */
#include "app/updates/check.hpp"

#include <openssl/evp.h>

#include <memory>

#include "app/updates/update_state.hpp"
#include "common/sha256.hpp"

namespace corv::app::updates {

bool verify_manifest_signature(const std::array<uint8_t, 32>& public_key, std::string_view manifest,
                               std::string_view signature) {
  // An Ed25519 signature is exactly 64 bytes. The download limit already stops a longer body, so
  // for a fetched signature this catches a short or empty one.
  if (signature.size() != 64) return false;
  // A key that is not a valid point fails here or in the verification.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx) return false;
  // Pure Ed25519: no digest, the whole message at once.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size());
  // OpenSSL gives 0 for a mismatch and can give a negative value for other errors, so a plain
  // truth test would accept those errors as a valid signature.
  return rc == 1;
}

std::string manifest_url(const Build& build) { return build.origin + "/updates/" + build.name + ".json"; }

// Because the digest is part of the path, a manifest replaced between the two requests still leads
// to the signature file named for the bytes already received.
std::string signature_url(const Build& build, std::string_view manifest_bytes) {
  std::string path = hex_digest(manifest_bytes) + "/" + build.name + ".json.sig";
  return build.origin + "/updates/" + path;
}

namespace {
// Asks for the whole-request limit, since a server that trickles bytes would otherwise keep
// restarting the stall clock.
Expected<std::string, std::string> fetch_small(const std::string& url, size_t limit, const FetchLimits& limits) {
  auto body = fetch_update_resource(url, true, limits);
  if (!body) return unexpected(std::move(body.error()));
  return read_body_limited(**body, limit);
}
}  // namespace

Expected<std::optional<UpdateOffer>, std::string> perform_check_update() { return perform_check_update(CheckInputs{}); }

Expected<std::optional<UpdateOffer>, std::string> perform_check_update(const CheckInputs& inputs) {
  auto state = try_lock_update_state();
  if (!state) return unexpected(std::string("Update in progress."));
  if ((*state)->pending) return unexpected(std::string("Restart to use the installed update."));
  std::optional<Build> build = inputs.build();
  if (!build) return unexpected(std::string("This build has no update feed."));

  (*state)->offered.reset();
  // The earlier offer is already cleared here, so a failure in any later step leaves nothing
  // offered.
  auto manifest = fetch_small(manifest_url(*build), kManifestLimit, inputs.limits);
  if (!manifest) return unexpected(std::move(manifest.error()));
  // A build always carries its key (the identity without one is no build); nothing to guard.
  auto signature = fetch_small(signature_url(*build, *manifest), kSignatureLimit, inputs.limits);
  if (!signature) return unexpected(std::move(signature.error()));
  if (!verify_manifest_signature(build->public_key, *manifest, *signature))
    return unexpected(std::string("Invalid update manifest signature."));

  auto release = parse_release_manifest(*manifest, *build);
  if (!release) return unexpected(std::move(release.error()));
  (*state)->offered = std::move(*release);
  // Describes the stored value because the local release has been moved from. An empty one is
  // still a successful check: nothing newer.
  return describe_update_offer((*state)->offered);
}

CommandAnswer check_update_command() {
  auto result = perform_check_update();
  if (!result) return unexpected(json::Value(result.error()));
  // The keys' own order is ascending, so the sorted object keeps it.
  if (!*result) return json::Value(nullptr);
  return json::Value{{"commit", (*result)->commit}, {"sha256", (*result)->sha256}, {"size", (*result)->size}};
}

}  // namespace corv::app::updates
