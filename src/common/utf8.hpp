#pragma once
#include <string>
#include <string_view>

namespace corv {

bool is_valid_utf8(std::string_view bytes);

// Each maximal invalid subsequence becomes one U+FFFD (the Unicode "maximal subpart" practice).
std::string lossy_utf8(std::string_view bytes);

}  // namespace corv
