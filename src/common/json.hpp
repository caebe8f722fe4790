#pragma once
// The one JSON reader of the program: strict (duplicate keys refused), integers kept apart
// from floats, unsigned 64-bit values exact, arrays and objects nested at most kMaxDepth
// deep (so that nothing that walks a value recursively runs out of stack), errors as
// "{} at line {} column {}".
//
// Writers: nlohmann::json objects serialise their members in ascending key order;
// nlohmann::ordered_json keeps the declared order. Pick the one the format asks for.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace corv::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

inline constexpr size_t kMaxDepth = 256;

struct ParseError {
  std::string problem;
  size_t line = 0;    // 1-based
  size_t column = 0;  // 1-based, in bytes
  std::string to_string() const;
};

Expected<Value, ParseError> parse(std::string_view text);
Expected<Ordered, ParseError> parse_ordered(std::string_view text);

// line/column of a byte offset (1-based), as the reader reports them.
void position_of(std::string_view text, size_t offset, size_t& line, size_t& column);

}  // namespace corv::json
