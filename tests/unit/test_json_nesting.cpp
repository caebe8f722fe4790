/*
 * Builds JSON texts with nested() and checks that json::parse accepts nesting up to
 * json::kMaxDepth and refuses one level more with the exact problem, line and column, and that
 * json::parse_ordered refuses the same texts.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/json.hpp"

using namespace corv;

namespace {

std::string nested(size_t depth, const char* open, const char* close, const char* inner = "1") {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

}  // namespace

TEST(JsonNesting, DeeperThanTheLimitIsRefusedWherever) {
  const size_t max = json::kMaxDepth;
  // Columns count from 1. One opening {"k": takes 5 characters, so the 257th brace is at 5 * 256 +
  // 1 = 1281. In the mixed case the 25 characters of prefix already open level one, so bracket
  // number max is too deep, at 25 + max.
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    size_t column;  // of the bracket one level too deep, when refused
  } cases[] = {
      {"arrays at the limit", nested(max, "[", "]"), true, 0},
      {"objects at the limit", nested(max, "{\"k\":", "}"), true, 0},
      {"arrays one deeper", nested(max + 1, "[", "]"), false, max + 1},
      {"objects one deeper", nested(max + 1, "{\"k\":", "}"), false, 5 * max + 1},
      {"mixed, inside an argument object",
       "{\"printer\":\"p\",\"request\":" + nested(max, "[", "]") + "}", false, 25 + max},
      {"brackets inside strings do not count", nested(max, "[", "]", "\"[[[{{{\\\"[[\""), true, 0},
      {"a million levels", nested(1000000, "[", "]"), false, max + 1},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    EXPECT_EQ(bool(v), c.ok) << c.what;
    // An unexpected success has been reported above and carries no error to look at.
    if (c.ok || v) continue;
    EXPECT_EQ(v.error().problem, "nesting deeper than 256 levels") << c.what;
    EXPECT_EQ(v.error().line, 1u) << c.what;
    EXPECT_EQ(v.error().column, c.column) << c.what;
    // The ordered reader keeps the same bound.
    EXPECT_FALSE(json::parse_ordered(c.text)) << c.what;
  }
}

TEST(JsonNesting, AValueAtTheLimitCopiesAndPrints) {
  auto v = json::parse(nested(json::kMaxDepth, "[", "]"));
  ASSERT_TRUE(v);
  json::Value copy = *v;
  EXPECT_EQ(copy.dump(), nested(json::kMaxDepth, "[", "]"));
}
