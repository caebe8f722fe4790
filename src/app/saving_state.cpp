/*
 * Draws the save token from the kernel's random source and returns it as hex text.
 */
#include "app/saving_state.hpp"

#include <sys/random.h>

#include <cerrno>

#include "common/sha256.hpp"

namespace corv::app {

std::optional<std::string> make_save_token() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // A short read only moves the position forward.
    got += static_cast<size_t>(n);
  }
  return corv::to_hex(bytes, sizeof bytes);
}

}  // namespace corv::app
