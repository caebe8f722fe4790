#pragma once
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "common/io_error.hpp"

namespace corv {

// SHA-256 as 64 lowercase hex characters.
std::string hex_digest(std::string_view bytes);
std::string to_hex(const unsigned char* data, size_t len);
// Reads the descriptor from its current offset to the end.
Expected<std::string, IoError> sha256_of_fd(int fd);

}  // namespace corv
