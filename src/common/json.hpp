#pragma once
// The one JSON reader of the program: strict (duplicate keys refused), integers kept apart
// from floats, unsigned 64-bit values exact, arrays and objects nested at most kMaxDepth
// deep (so that nothing that walks a value recursively runs out of stack), errors as
// "{} at line {} column {}".
//
// Writers: nlohmann::json objects serialise their members in ascending key order;
// nlohmann::ordered_json keeps the declared order. Pick the one the format asks for.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A document for readers that must point at the value they refuse (typed shapes): scalars
// in value, containers as an empty array or object in value with their members or elements
// in items (objects: names in keys, in text order). end is the offset just past the value.
// Numbers keep their kind: unsigned, negative integer or float (number_text holds a float's
// text as written). Duplicate keys are refused as in parse, unless the caller keeps them to
// judge each object itself: the object then records its first repeated key and where it
// stood, and its members hold both occurrences.
struct Located {
  Value value;
  size_t end = 0;
  std::string number_text;
  std::vector<std::string> keys;
  std::vector<Located> items;
  std::optional<std::string> duplicate_key;
  size_t duplicate_at = 0;
  // True when this value or any value inside it has a repeated key.
  bool has_duplicates() const;
};
enum class DuplicateKeys { Refuse, Keep };
Expected<Located, ParseError> parse_located(std::string_view text,
                                            DuplicateKeys duplicates = DuplicateKeys::Refuse);
// The plain value of a located document.
Value to_value(const Located& located);
// "{problem} at line {} column {}" for a located value.
ParseError error_at(std::string_view text, size_t offset, std::string problem);

// line/column of a byte offset (1-based), as the reader reports them.
void position_of(std::string_view text, size_t offset, size_t& line, size_t& column);

}  // namespace corv::json
