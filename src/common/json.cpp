#include "common/json.hpp"

#include <vector>

namespace corv::json {

std::string ParseError::to_string() const {
  return problem + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

void position_of(std::string_view text, size_t offset, size_t& line, size_t& column) {
  line = 1;
  column = 0;
  if (offset > text.size()) offset = text.size();
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  if (column == 0 && offset == 0) column = 1;
  if (column == 0) column = 1;
}

namespace {

// Builds the document like nlohmann's DOM parser but refuses duplicate keys.
template <class J>
class StrictSax {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  explicit StrictSax(std::string_view text) : text_(text) {}

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(number_integer_t v) { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(J(v)); }
  bool string(string_t& v) { return put(J(std::move(v))); }
  bool binary(binary_t&) { return fail("binary values are not JSON", 0); }
  bool start_object(std::size_t) {
    if (stack_.size() >= kMaxDepth) return too_deep();
    stack_.push_back(Frame{J::object(), {}, true});
    return true;
  }
  bool key(string_t& k) {
    auto& f = stack_.back();
    if (f.value.contains(k)) {
      // The reader does not tell where the key stood: point after the second occurrence.
      std::string quoted = "\"" + k + "\"";
      size_t first = text_.find(quoted);
      size_t second = first == std::string::npos ? first : text_.find(quoted, first + 1);
      size_t at = second == std::string::npos ? text_.size() : second + quoted.size();
      return fail("duplicate field `" + k + "`", at);
    }
    f.key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    if (stack_.size() >= kMaxDepth) return too_deep();
    stack_.push_back(Frame{J::array(), {}, false});
    return true;
  }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // nlohmann's text: "[json.exception.parse_error.101] parse error at line 1, column 2:
    // syntax error while parsing value - invalid literal; last read: 'x'"
    std::string problem = what;
    auto colon = what.find(": ");
    if (colon != std::string::npos) problem = what.substr(colon + 2);
    (void)last_token;
    size_t offset = position > 0 ? position - 1 : 0;
    return fail(problem, offset);
  }

  bool failed = false;
  ParseError error;
  J result;

 private:
  struct Frame {
    J value;
    string_t key;
    bool is_object;
  };

  bool put(J v) {
    if (stack_.empty()) {
      result = std::move(v);
      return true;
    }
    auto& f = stack_.back();
    if (f.is_object)
      f.value[f.key] = std::move(v);
    else
      f.value.push_back(std::move(v));
    return true;
  }
  bool close() {
    J v = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(v));
  }
  // The reader does not tell where it is: the bracket that opens one level too many is
  // found again in the text.
  bool too_deep() {
    size_t depth = 0, at = text_.size();
    bool in_string = false;
    for (size_t i = 0; i < text_.size(); ++i) {
      char c = text_[i];
      if (in_string) {
        if (c == '\\') ++i;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        if (++depth > kMaxDepth) {
          at = i + 1;  // the column of the bracket itself
          break;
        }
      } else if (c == ']' || c == '}') {
        --depth;
      }
    }
    return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels", at);
  }
  bool fail(std::string problem, size_t offset) {
    if (failed) return false;
    failed = true;
    error.problem = std::move(problem);
    position_of(text_, offset, error.line, error.column);
    return false;
  }
  std::string_view text_;
  std::vector<Frame> stack_;
};

template <class J>
Expected<J, ParseError> parse_impl(std::string_view text) {
  StrictSax<J> sax(text);
  bool ok = false;
  try {
    ok = J::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    if (!sax.failed) {
      sax.failed = true;
      sax.error.problem = e.what();
      sax.error.line = 1;
      sax.error.column = 1;
    }
  }
  if (!ok || sax.failed) {
    if (!sax.failed) sax.error = ParseError{"invalid JSON", 1, 1};
    return unexpected(sax.error);
  }
  return std::move(sax.result);
}

}  // namespace

Expected<Value, ParseError> parse(std::string_view text) { return parse_impl<Value>(text); }
Expected<Ordered, ParseError> parse_ordered(std::string_view text) {
  return parse_impl<Ordered>(text);
}

}  // namespace corv::json
