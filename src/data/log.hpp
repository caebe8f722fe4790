#pragma once
// The process-wide desktop log: lines held in memory (at most 256) until desktop.log opens,
// then written at once, one write per line; start-up milestones once per label.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/channel.hpp"
#include "common/expected.hpp"
#include "data/data_folder.hpp"

namespace corv {

// Held while several lines must stand together (the server's stderr reader, the start-up
// summary). Not re-entrant: do not call log_line or log_startup_step while holding it.
std::unique_lock<std::mutex> lock_log();

// Never fails; callable from any thread.
void log_line(std::string_view message);
// The caller holds lock_log().
void format_log_line(const std::unique_lock<std::mutex>& held, std::string_view message);

// Resolves the data folder, opens logs/desktop.log in it and writes the held lines; returns
// the resolution's result unchanged. Window mode calls it once, after the shell is built.
Expected<ResolvedLaunch, std::string> start_logging(ServerFolderSender folder_tx,
                                                    const Expected<LaunchOptions, std::string>& options);

// Records the process start from /proc/self/stat; called once by main before any milestone.
void process_start_instant();
// Logs "startup {label} at {ms} ms" once per label; true when newly recorded.
bool log_startup_step(std::string_view label);
// Milliseconds since the process started.
uint64_t startup_elapsed_ms();
// Writes "startup summary label=ms ..." for the milestones so far; the caller holds the lock.
void format_startup_summary(const std::unique_lock<std::mutex>& held);

}  // namespace corv
