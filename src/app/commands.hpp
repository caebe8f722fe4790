#pragma once
// The page's command table and the pieces of the dispatch that need no window: name
// matching, the argument reader with its error texts, and the update transfer ids.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "common/json.hpp"

namespace corv::app {

enum class Command {
  GetSlicer,
  ChooseSlicer,
  OpenInSlicer,
  ReadDroppedFile,
  NextProjectFile,
  SaveComponent,
  SaveExport,
  CheckUpdate,
  ReserveUpdate,
  CancelUpdate,
  InstallUpdate,
};

inline constexpr int kCommandCount = 11;

// Exact, case-sensitive match against the eleven names; none otherwise.
std::optional<Command> match_command(std::string_view name);
std::string_view command_name(Command c);
// reserve_update, cancel_update and next_project_file run on the calling thread.
bool runs_inline(Command c);

inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// Reads one call's named arguments. Every failure is the text the page is rejected with.
class ArgReader {
 public:
  // args null: the call carried a raw byte body instead of an argument object.
  ArgReader(std::string_view command, const json::Value* args) : command_(command), args_(args) {}
  // Over arguments the reader may take values out of (take).
  ArgReader(std::string_view command, json::Value& args)
      : command_(command), args_(&args), owned_(&args) {}

  Expected<std::string, std::string> text(std::string_view key) const;
  // null or an absent key: none.
  Expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  Expected<uint32_t, std::string> u32(std::string_view key) const;
  Expected<bool, std::string> boolean(std::string_view key) const;
  Expected<json::Value, std::string> any(std::string_view key) const;
  // Like any, but moves the value out instead of copying it (the key then holds null) when
  // the reader was made over owned arguments.
  Expected<json::Value, std::string> take(std::string_view key) const;
  // "__CHANNEL__:{id}": the id of a channel the page created.
  Expected<uint32_t, std::string> channel(std::string_view key) const;

 private:
  // The value under key, or the missing-key / raw-bytes text.
  Expected<const json::Value*, std::string> lookup(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view problem) const;

  std::string command_;
  const json::Value* args_;
  json::Value* owned_ = nullptr;
};

// How the JSON reader names a value that does not fit: `string "1"`, `integer `-1``, ...
std::string describe_json_value(const json::Value& v);

// Update transfer ids. reserve: fetch-and-add on next, then store into active. cancel:
// compare-and-swap active from transfer to 0; false when another id is active.
uint32_t reserve_transfer(std::atomic<uint32_t>& next, std::atomic<uint32_t>& active);
bool cancel_transfer(std::atomic<uint32_t>& active, uint32_t transfer);

// The process-wide counters (next starts at 1, active 0 = none); never reset.
std::atomic<uint32_t>& next_transfer();
std::atomic<uint32_t>& active_transfer();

inline constexpr const char* kUpdateAlreadyFinished = "The update has already finished.";

}  // namespace corv::app
