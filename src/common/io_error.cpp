/*
 * Turns errno values into IoError values carrying a kind, the code and a text that does not depend
 * on the user's language. from_errno joins the kind mapping and the text; custom errors bypass
 * both.
 */
#include "common/io_error.hpp"

#include <cerrno>
#include <clocale>
#include <cstring>
#include <locale.h>

namespace corv {

std::string os_error_description(int code) {
  // Never freed: threads may still format errors while the process exits.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  // Without the C locale the text falls back to the bare number rather than a translated message.
  const char* s = c_locale ? strerror_l(code, c_locale) : nullptr;
  if (!s) return "Unknown error " + std::to_string(code);
  return s;
}

std::string os_error_text(int code) {
  return os_error_description(code) + " (os error " + std::to_string(code) + ")";
}

// InvalidData and UnexpectedEof come from no errno here; only the program's own errors can carry
// them.
IoErrorKind io_error_kind_from_errno(int code) {
  switch (code) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case EBUSY: return IoErrorKind::ResourceBusy;
    default: return IoErrorKind::Other;
  }
}

IoError IoError::from_errno(int code) {
  return IoError{io_error_kind_from_errno(code), code, os_error_text(code)};
}

// Call it directly after the failing call, before anything else can change errno.
IoError IoError::last_os_error() { return from_errno(errno); }

IoError IoError::custom(IoErrorKind kind, std::string text) {
  // Code 0 is what makes is_os_error() false.
  return IoError{kind, 0, std::move(text)};
}

}  // namespace corv
