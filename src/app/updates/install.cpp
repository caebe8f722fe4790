/*
 * Carries an install request through to an update filed for exit. perform_install_update checks
 * that the transfer id is still the active one, then takes the update state without waiting and
 * holds it through the whole download. If an update is already filed, it only marks that one for
 * restart; otherwise it stages the offered release, and finish_update_download clears the id and
 * files the result. The state is given up before the event loop is asked to end.
 */
#include "app/updates/install.hpp"

#include "app/commands.hpp"
#include "app/dialogs.hpp"
#include "app/updates/files.hpp"
#include "data/log.hpp"

namespace corv::app::updates {
namespace {

Unexpected<std::string> fail(std::string text) { return unexpected(std::move(text)); }

// Clears the active id, 0 meaning no transfer, but only while it is still this transfer's.
// Comparing and storing are one atomic step, so an id changed meanwhile is noticed and left alone:
// for transfer 7, an active 7 becomes 0 and gives true, while an active 8 stays and gives false.
bool swap_to_none(std::atomic<uint32_t>& active, uint32_t transfer) {
  uint32_t expected = transfer;
  return active.compare_exchange_strong(expected, 0);
}

}  // namespace

std::string update_progress_json(uint64_t received, uint64_t total) {
  return "{\"received\":" + std::to_string(received) + ",\"total\":" + std::to_string(total) + "}";
}

InstallInputs install_inputs_for(const shell::AppHandle& app) {
  InstallInputs in;
  in.progress = [app](uint64_t received, uint64_t total) {
    (void)emit_to_main_window(app, "corv:update-progress", update_progress_json(received, total));
  };
  in.end_loop = [app] { (void)app.exit(0); };
  return in;
}

Expected<void, std::string> finish_update_download(uint32_t transfer, Expected<PendingUpdate, IoError> staged,
                                                   UpdateState& state, std::atomic<uint32_t>& active) {
  if (!swap_to_none(active, transfer)) return fail(kCancelled);  // dropping staged removes its folder
  if (!staged) {
    const IoError& e = staged.error();
    log_line("Update download failed: " + e.text);
    // A size or digest mismatch in staging arrives as InvalidData, and an installed file that
    // changed during the download as ResourceBusy. Both become fixed words; other errors pass on
    // their text.
    if (e.kind == IoErrorKind::InvalidData) return fail("verification");
    if (e.kind == IoErrorKind::ResourceBusy) return fail("installed_changed");
    return fail(e.text);
  }
  state.pending = std::move(*staged);
  // The offer is used up here; a later request for the same digest finds the pending update
  // instead.
  state.offered.reset();
  return {};
}

Expected<void, std::string> perform_install_update(const std::string& sha256, bool restart, uint32_t transfer,
                                                   const InstallInputs& inputs) {
  std::atomic<uint32_t>& active = inputs.active ? *inputs.active : active_transfer();
  if (transfer == 0 || active.load() != transfer) return fail(kCancelled);
  auto state = try_lock_update_state();
  if (!state) return fail("Update in progress.");

  if ((*state)->pending) {
    PendingUpdate& pending = *(*state)->pending;
    // An update already filed can only be asked to restart, and only under the digest it holds.
    if (!restart || sha256 != pending.new_digest) return fail("Check for updates again.");
    if (!swap_to_none(active, transfer)) return fail(kCancelled);
    pending.restart = true;
    // Releases the state first, so that nothing end_loop sets off finds it still locked by this
    // call.
    state.reset();
    if (inputs.end_loop) inputs.end_loop();
    return {};
  }

  std::optional<Build> build = inputs.build();
  if (!build) return fail("This build has no update feed.");
  if (!(*state)->offered || (*state)->offered->sha256 != sha256) return fail("Check for updates again.");
  auto installed = inputs.installed ? inputs.installed() : canonical_executable();
  if (!installed) return fail(installed.error().text);

  TransferContext ctx;
  ctx.transfer = transfer;
  ctx.release = *(*state)->offered;
  ctx.build = std::move(*build);
  ctx.progress = inputs.progress;
  ctx.open = inputs.open;
  ctx.active = &active;
  auto finished = finish_update_download(transfer, stage_update(*installed, ctx, restart), **state, active);
  state.reset();
  if (!finished) return finished;
  if (restart && inputs.end_loop) inputs.end_loop();
  return {};
}

CommandAnswer install_update_command(shell::AppHandle& app, const std::string& sha256, bool restart,
                                     uint32_t transfer) {
  auto done = perform_install_update(sha256, restart, transfer, install_inputs_for(app));
  if (!done) return unexpected(json::Value(done.error()));
  return json::Value(nullptr);
}

}  // namespace corv::app::updates
