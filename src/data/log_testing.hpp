#pragma once
// Test-only access to the process-wide log.
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "data/data_folder.hpp"

namespace corv::testing {

// Closes the log file and forgets pending lines, milestones and the process start.
void reset_log();
std::vector<std::string> pending_log_lines();
bool log_is_open();
// start_logging over given inputs instead of the process's own.
Expected<ResolvedLaunch, std::string> start_logging_with(
    ServerFolderSender folder_tx, const Expected<LaunchOptions, std::string>& options,
    const DataFolderInputs& inputs);
// The line's timestamp for a real-time clock reading.
std::string format_log_timestamp(const timespec& ts);
// Field 22 of a /proc/<pid>/stat text (the start time in clock ticks), or none.
std::optional<uint64_t> parse_process_start_ticks(std::string_view stat_text);

}  // namespace corv::testing
