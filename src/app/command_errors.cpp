/*
 * Shapes what the file commands answer: rejections as a code and message, written files as a small
 * JSON object, and failed saves as a sentence with advice. For a failed save, the error is first
 * sorted into a SaveFailure, which then selects the advice, so new error codes need a change only
 * in classify.
 */
#include "app/command_errors.hpp"

#include <cerrno>

#include "common/path.hpp"
#include "common/utf8.hpp"

namespace corv::app {

json::Value CommandError::to_json() const {
  json::Value v = json::Value::object();
  v["code"] = code;
  v["message"] = message;
  return v;
}

CommandError make_command_error(std::string_view code, std::string_view message) {
  return CommandError{std::string(code), std::string(message)};
}

// Takes over the caller's string without copying it. A string literal would fit this overload and
// the string_view one equally well, which is why the header has a third for const char*.
CommandError internal_error(std::string&& message) {
  return CommandError{"internal", std::move(message)};
}

CommandError internal_error(std::string_view message) { return make_command_error("internal", message); }

// For "a/b.stl" the folder is "a" and the name "b.stl". Without a warning the key is absent, not
// null.
json::Value make_save_result(std::string_view path, uint64_t bytes,
                             const std::optional<std::string>& warning) {
  json::Value v = json::Value::object();
  v["bytes"] = bytes;
  // A path whose last component is not a name ("/", "", "a/..") still has a folder when
  // something precedes it; parent() already follows those rules.
  v["folder"] = lossy_utf8(path::parent(path).value_or(""));
  v["name"] = lossy_utf8(path::file_name(path).value_or(""));
  if (warning) v["warning"] = *warning;
  return v;
}

namespace {

enum class SaveFailure { NotFound, NotWritable, NoSpace, Interrupted, Other };

// An operating system code takes precedence and kind is consulted only without one, so an unlisted
// code ends as Other whatever its kind says.
SaveFailure classify(const IoError& e) {
  if (e.is_os_error()) {
    switch (e.code) {
      case ENOENT: return SaveFailure::NotFound;
      case EPERM:
      case EACCES:
      case EROFS: return SaveFailure::NotWritable;
      // A used-up quota gets the same advice as a full drive.
      case ENOSPC:
      case EDQUOT: return SaveFailure::NoSpace;
      case ECONNRESET: return SaveFailure::Interrupted;
      default: return SaveFailure::Other;
    }
  }
  switch (e.kind) {
    case IoErrorKind::NotFound: return SaveFailure::NotFound;
    case IoErrorKind::PermissionDenied: return SaveFailure::NotWritable;
    case IoErrorKind::UnexpectedEof: return SaveFailure::Interrupted;
    default: return SaveFailure::Other;
  }
}

// Other leaves the switch and shares the general advice below it.
const char* advice(SaveFailure f) {
  switch (f) {
    case SaveFailure::NotFound: return "Choose an existing folder.";
    case SaveFailure::NotWritable: return "Choose a writable folder.";
    case SaveFailure::NoSpace: return "Free space on the drive or choose a different drive.";
    case SaveFailure::Interrupted: return "The download was interrupted. Download it again.";
    case SaveFailure::Other: break;
  }
  return "Check that the folder is writable and the drive has enough free space.";
}

}  // namespace

// ENOSPC for "a/b.stl" gives "Could not save a/b.stl. Free space on the drive or choose a
// different drive."
std::string describe_save_failure(std::string_view path, const IoError& error) {
  return "Could not save " + lossy_utf8(path) + ". " + advice(classify(error));
}

}  // namespace corv::app
