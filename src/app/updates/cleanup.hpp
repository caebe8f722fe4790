#pragma once
// The start-up tidy-up of folders that earlier update attempts left beside the executable.
#include <optional>
#include <string>
#include <string_view>

#include "common/path.hpp"

namespace corv::app::updates {

inline constexpr const char* kStagingPrefix = "corvane-previous-";
inline constexpr const char* kMarkerName = "update-in-progress";
inline constexpr const char* kErrorLogName = "update-error.log";

// "corvane-previous-" plus exactly six ASCII letters or digits.
bool is_staging_folder_name(std::string_view name);
// ".tmp" plus exactly six ASCII letters or digits.
bool is_temp_file_name(std::string_view name);
// The staged build's name: the executable's name with its extension set to "next".
path::Bytes next_build_name(std::string_view executable_name);

struct CleanupResult {
  bool not_finished = false;
  std::optional<std::string> error;  // for the log; not_finished is false with it
};

// The clean-up for the executable at this canonical path.
CleanupResult clean_previous_updates_for(const path::Bytes& executable);

// The clean-up for the running executable; problems go to the log as "Could not clean
// previous updates: {}". True when an earlier update did not finish.
bool clean_previous_updates();

}  // namespace corv::app::updates
