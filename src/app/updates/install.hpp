#pragma once
// The install command: the offered release downloaded under the active transfer id, staged,
// and filed as the update that waits for exit; with restart the event loop then ends.
#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "app/dispatch.hpp"
#include "app/updates/build.hpp"
#include "app/updates/download.hpp"
#include "app/updates/staging.hpp"
#include "app/updates/update_state.hpp"
#include "shell/app.hpp"

namespace corv::app::updates {

// What the command needs from outside; tests give their own.
struct InstallInputs {
  std::function<std::optional<Build>()> build = embedded_build;
  std::function<Expected<path::Bytes, IoError>()> installed;  // empty: the running executable, canonical
  ResourceOpener open;                                        // empty: fetch_update_resource
  ProgressSink progress;
  std::function<void()> end_loop;           // asks the event loop to end with status 0
  std::atomic<uint32_t>* active = nullptr;  // null: the process's active transfer id
};

// The inputs of the running program: progress to the main window, the loop of app.
InstallInputs install_inputs_for(const shell::AppHandle& app);

Expected<void, std::string> perform_install_update(const std::string& sha256, bool restart, uint32_t transfer,
                                                   const InstallInputs& inputs);

// Ends the reservation and files the staged update; "cancelled" drops it (and its folder).
Expected<void, std::string> finish_update_download(uint32_t transfer, Expected<PendingUpdate, IoError> staged,
                                                   UpdateState& state, std::atomic<uint32_t>& active);

// "corv:update-progress" payload: {"received","total"}.
std::string update_progress_json(uint64_t received, uint64_t total);

// The install_update command body: null, or the text as a JSON string.
CommandAnswer install_update_command(shell::AppHandle& app, const std::string& sha256, bool restart,
                                     uint32_t transfer);

}  // namespace corv::app::updates
