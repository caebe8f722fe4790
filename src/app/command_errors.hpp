#pragma once
// The two fixed answer shapes of the file-service commands: the rejection object and the
// description of a file the server wrote.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.hpp"
#include "common/json.hpp"

namespace corv::app {

// {"code", "message"}. Codes made here: "internal" and "bad_request"; error objects the
// server returns travel as plain JSON instead.
struct CommandError {
  std::string code;
  std::string message;

  json::Value to_json() const;  // members in ascending key order
  bool operator==(const CommandError&) const = default;
};

CommandError make_command_error(std::string_view code, std::string_view message);
CommandError internal_error(std::string&& message);
CommandError internal_error(std::string_view message);
inline CommandError internal_error(const char* message) { return internal_error(std::string_view(message)); }

// {"bytes", "folder", "name"} plus "warning" when the server gave one, in ascending key
// order; open_in_slicer adds "plateCount", which the ordering places before "warning".
json::Value make_save_result(std::string_view path, uint64_t bytes,
                             const std::optional<std::string>& warning);

// "Could not save {path}. {advice}", the advice chosen by the error's kind.
std::string describe_save_failure(std::string_view path, const IoError& error);

}  // namespace corv::app
