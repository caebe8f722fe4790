#pragma once
// Files dropped on the window and project files handed to the program: one readable file
// at a time, fetched by id within 30 seconds, with a size limit by kind.
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <sys/stat.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/json.hpp"

namespace corv::file_drop {

using Clock = std::chrono::steady_clock;

struct Drops {
  std::deque<std::string> pending;    // project-file paths, oldest first
  std::optional<std::string> dropped;  // the one readable file
  Clock::time_point dropped_at{};      // when dropped was registered
  uint32_t last_id = 0;                // id of the last accepted registration (wraps)
};

// The managed state: Drops behind its one mutex. Held for a few steps only, never across
// file input or output and never while an event is emitted.
struct SharedDrops {
  std::mutex mutex;
  Drops drops;
};

inline constexpr const char* kDropOneFile = "Drop one file at a time.";
inline constexpr const char* kDropLocalFile = "Drop a local file.";
inline constexpr const char* kDropAgain = "Drop the file again.";
inline constexpr const char* kDropSupportedKind =
    "Drop an STL or OBJ mesh, a STEP solid, an SVG or DXF sketch, or a .corv project.";
inline constexpr const char* kDropRegularFile = "Drop a regular file.";

inline constexpr uint64_t kMeshLimit = 16777216;
inline constexpr uint64_t kSolidLimit = 8388608;
inline constexpr uint64_t kSketchLimit = 262144;
inline constexpr uint64_t kProjectLimit = 104857600;
inline constexpr uint64_t kCatalogLimit = 33554432;
inline constexpr auto kReadWindow = std::chrono::seconds(30);

// Registers the paths of one drop (caller holds the lock). Every call, accepted or not,
// ends the readability of the previous drop. Returns {"id", "name"} or {"error"}.
json::Value register_drop(Drops& drops, const std::vector<std::string>& paths, Clock::time_point now);
inline json::Value register_drop(Drops& drops, const std::vector<std::string>& paths) {
  return register_drop(drops, paths, Clock::now());
}

// The first step of read_dropped_file (caller holds the lock): the path of the current drop
// when id is the latest and fewer than 30 whole seconds have passed. A matching id empties
// the slot whatever follows; an outdated one leaves it alone.
Expected<std::string, std::string> take_dropped(Drops& drops, uint32_t id, Clock::time_point now);

// The limit for a file name, or none for a kind that cannot be dropped.
std::optional<uint64_t> size_limit_for(std::string_view path, bool catalog);
// "Choose a file up to {} MiB." from 1 MiB on, else "... KiB.".
std::string describe_size_limit(uint64_t limit);

using Bytes = std::vector<uint8_t>;

// The blocking read: the file's bytes or the message for the page.
Expected<Bytes, std::string> read_dropped_bytes(const std::string& path, bool catalog);

namespace detail {
// The read after the checks: opens path without following a link or blocking, and reads it
// only when it is still the regular file (device, inode) that lstat saw as checked.
Expected<Bytes, std::string> read_checked_file(const std::string& path, const struct ::stat& checked,
                                                     uint64_t limit);
}  // namespace detail

// next_project_file: the oldest pending path registered like a drop, or null.
json::Value next_project_file(SharedDrops& shared, Clock::time_point now);
inline json::Value next_project_file(SharedDrops& shared) { return next_project_file(shared, Clock::now()); }

// Appends a project file for the page to fetch (start-up path, second launches).
void push_pending(SharedDrops& shared, std::string path);

// One drag event over the web view as the window shell reports it.
struct DragEvent {
  enum class Phase { Enter, Over, Drop, Leave };
  Phase phase = Phase::Leave;
  std::vector<std::string> paths;  // the dropped files (ignored for Enter)
  double x = 0, y = 0;             // physical pixels within the web view
};

// The "corv:file-drop" payload for an event; a drop registers its paths under the lock.
json::Value drop_event_payload(SharedDrops& shared, const DragEvent& event, Clock::time_point now);
inline json::Value drop_event_payload(SharedDrops& shared, const DragEvent& event) {
  return drop_event_payload(shared, event, Clock::now());
}

inline constexpr const char* kFileDropEvent = "corv:file-drop";

}  // namespace corv::file_drop
