#pragma once
// I/O failures as values: a kind, the errno (0 for errors the program makes itself) and text.
#include <string>

namespace corv {

// The system's description of an errno in the C locale (GTK calls setlocale, so plain
// strerror would translate it).
std::string os_error_description(int code);
// "{description} (os error {code})".
std::string os_error_text(int code);

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  Interrupted,
  UnexpectedEof,
  Unsupported,
  OutOfMemory,
  ResourceBusy,
  Other,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  int code = 0;      // errno, or 0 when the program made the error itself
  std::string text;  // the message as shown: "{} (os error {})" for OS errors

  static IoError from_errno(int code);
  static IoError last_os_error();  // from the current errno
  static IoError custom(IoErrorKind kind, std::string text);

  bool is_os_error() const { return code != 0; }
  const std::string& to_string() const { return text; }
};

IoErrorKind io_error_kind_from_errno(int code);

}  // namespace corv
