/*
 * Parses JSON through nlohmann's SAX events in two forms: parse and parse_ordered build plain
 * documents and refuse duplicate keys, while parse_located builds a tree that also records where
 * values end and can keep duplicates. Both handlers hold a stack of open containers: a start event
 * pushes one, a scalar goes into the top one, and an end event pops it into the one below, or into
 * result when none is left. The first failure is stored with its line and column, and returning
 * false stops the reader. to_value reduces a located tree to a plain document.
 */
#include "common/json.hpp"

#include <iterator>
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

  // The handler keeps only a view, so the text must outlive it; errors search it again for their
  // position.
  explicit StrictSax(std::string_view text) : text_(text) {}

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(number_integer_t v) { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(J(v)); }
  bool string(string_t& v) { return put(J(std::move(v))); }
  bool binary(binary_t&) { return fail("binary values are not JSON", 0); }
  bool start_object(std::size_t) {
    // Tested before the push: kMaxDepth containers may be open at once, and the next one is
    // refused.
    if (stack_.size() >= kMaxDepth) return too_deep();
    stack_.push_back(Frame{J::object(), {}, true});
    return true;
  }
  bool key(string_t& k) {
    auto& f = stack_.back();
    // This finds repeats because an earlier member's value is complete and stored before the next
    // key of the same object arrives.
    if (f.value.contains(k)) {
      // The reader does not tell where the key stood: point after the second occurrence.
      std::string quoted = "\"" + k + "\"";
      size_t first = text_.find(quoted);
      size_t second = first == std::string::npos ? first : text_.find(quoted, first + 1);
      // When the quoted key is not found twice, for instance because one occurrence is spelled
      // with escapes, the end of the text is reported.
      size_t at = second == std::string::npos ? text_.size() : second + quoted.size();
      return fail("duplicate field `" + k + "`", at);
    }
    // Held until the member's value is finished, which for a container is at its end event.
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
    // Drops the exception's id and position prefix, since ParseError adds its own position. A
    // message without ": " is kept whole.
    auto colon = what.find(": ");
    if (colon != std::string::npos) problem = what.substr(colon + 2);
    (void)last_token;
    // position counts bytes read, so the last byte read lies one before it; 0 stays 0 rather than
    // wrapping.
    size_t offset = position > 0 ? position - 1 : 0;
    return fail(problem, offset);
  }

  bool failed = false;
  ParseError error;
  J result;

 private:
  struct Frame {
    J value;
    // Name of the member whose value is awaited; not used for arrays.
    string_t key;
    bool is_object;
  };

  // Stores a finished value. For {"a":[1]}, the 1 is appended to the array on top of the stack;
  // when the array closes, it is put into the object below under "a".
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
    // Taken out before pop_back destroys the frame; put then sees the enclosing container on top.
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
        // Skips the escaped byte, so \" does not end the string. Brackets inside strings must not
        // count as nesting.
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
        // Cannot go below zero: the reader has already accepted the text up to the bracket being
        // looked for.
        --depth;
      }
    }
    return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels", at);
  }
  bool fail(std::string problem, size_t offset) {
    // Keeps the first error; later reports must not overwrite it.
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
    // The last argument demands that nothing but white space follows the value, so "1 2" is an
    // error.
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

// Counts the bytes the lexer has taken, so that each event knows where it stands (the lexer
// reads at most one byte past a number).
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  CountingIterator(const char* p, size_t* taken) : p_(p), taken_(taken) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    ++*taken_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_;
  // Shared through a pointer because the reader copies its iterators; a count inside the iterator
  // would be lost to the handler.
  size_t* taken_;
};

// Builds the Located tree. A container's value stays an empty object or array that only marks its
// kind; its children go into items, and an object's names into keys at the same indexes.
class LocatedSax {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  LocatedSax(std::string_view text, const size_t* taken, DuplicateKeys duplicates)
      : text_(text), taken_(taken), duplicates_(duplicates) {}

  bool null() { return put(leaf(Value(nullptr))); }
  bool boolean(bool v) { return put(leaf(Value(v))); }
  // The 1 takes back the byte the lexer read to find the number's end. In "[12]" four bytes are
  // taken by then, so end is 4 - 1 - 1 = 2, the offset of the digit 2.
  bool number_integer(number_integer_t v) { return put(leaf(Value(v), 1)); }
  bool number_unsigned(number_unsigned_t v) { return put(leaf(Value(v), 1)); }
  bool number_float(number_float_t v, const string_t& s) {
    Located l = leaf(Value(v), 1);
    // Keeps the spelling of the source, which the converted float cannot give back: 1.50 stays
    // "1.50".
    l.number_text = s;
    return put(std::move(l));
  }
  bool string(string_t& v) { return put(leaf(Value(std::move(v)))); }
  bool binary(binary_t&) { return fail("binary values are not JSON", here()); }
  bool start_object(std::size_t) { return open(Value::object()); }
  bool key(string_t& k) {
    auto& f = stack_.back();
    for (const auto& seen : f.keys) {
      if (seen != k) continue;
      if (duplicates_ == DuplicateKeys::Refuse) return fail("duplicate field `" + k + "`", here());
      // Only the first repeat in each object is recorded, at the closing quote of the repeated
      // key.
      if (!f.duplicate_key) {
        f.duplicate_key = k;
        f.duplicate_at = here();
      }
      break;
    }
    // A tolerated repeat is added too, so that keys[i] still names items[i].
    f.keys.push_back(std::move(k));
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    auto colon = what.find(": ");
    return fail(colon == std::string::npos ? what : what.substr(colon + 2), position > 0 ? position - 1 : 0);
  }

  bool failed = false;
  ParseError error;
  Located result;

 private:
  // Offset of the last byte taken, after giving back lookahead bytes; both subtractions stop at 0.
  size_t here(size_t lookahead = 0) const {
    size_t at = *taken_ >= lookahead ? *taken_ - lookahead : 0;
    return at > 0 ? at - 1 : 0;
  }
  Located leaf(Value v, size_t lookahead = 0) {
    Located l;
    l.value = std::move(v);
    l.end = here(lookahead);
    return l;
  }
  bool open(Value empty) {
    if (stack_.size() >= kMaxDepth)
      return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels", here());
    Located l;
    l.value = std::move(empty);
    stack_.push_back(std::move(l));
    return true;
  }
  bool put(Located l) {
    if (stack_.empty()) {
      result = std::move(l);
      return true;
    }
    stack_.back().items.push_back(std::move(l));
    return true;
  }
  bool close() {
    Located l = std::move(stack_.back());
    stack_.pop_back();
    // The closing bracket has just been read, so a container ends at that bracket.
    l.end = here();
    return put(std::move(l));
  }
  bool fail(std::string problem, size_t offset) {
    if (failed) return false;
    failed = true;
    error = error_at(text_, offset, std::move(problem));
    return false;
  }
  std::string_view text_;
  const size_t* taken_;
  DuplicateKeys duplicates_;
  std::vector<Located> stack_;
};

}  // namespace

// offset is the index of the byte to point at. position_of counts the bytes before its argument,
// so one is added to include that byte: offset 2 on the first line gives column 3.
ParseError error_at(std::string_view text, size_t offset, std::string problem) {
  ParseError e;
  e.problem = std::move(problem);
  position_of(text, offset + 1, e.line, e.column);
  return e;
}

// Searches the whole tree, since duplicate_key tells only about its own object. For parsed trees
// the recursion is bounded by kMaxDepth.
bool Located::has_duplicates() const {
  if (duplicate_key) return true;
  for (const auto& item : items)
    if (item.has_duplicates()) return true;
  return false;
}

Expected<Located, ParseError> parse_located(std::string_view text, DuplicateKeys duplicates) {
  // Advanced by the iterators and read by the handler during each event, so it must outlive both.
  size_t taken = 0;
  LocatedSax sax(text, &taken, duplicates);
  bool ok = false;
  try {
    ok = Value::sax_parse(CountingIterator(text.data(), &taken),
                          CountingIterator(text.data() + text.size(), &taken), &sax,
                          nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    if (!sax.failed) {
      sax.failed = true;
      sax.error = ParseError{e.what(), 1, 1};
    }
  }
  if (!ok || sax.failed) {
    if (!sax.failed) sax.error = ParseError{"invalid JSON", 1, 1};
    return unexpected(sax.error);
  }
  return std::move(sax.result);
}

// Rebuilds the document from items. Of duplicate members the last wins: keys "a", "a" with items
// 1, 2 give {"a":2}. Offsets and number texts are dropped.
Value to_value(const Located& l) {
  if (l.value.is_object()) {
    Value v = Value::object();
    for (size_t i = 0; i < l.items.size() && i < l.keys.size(); ++i) v[l.keys[i]] = to_value(l.items[i]);
    return v;
  }
  if (l.value.is_array()) {
    Value v = Value::array();
    for (const auto& item : l.items) v.push_back(to_value(item));
    return v;
  }
  return l.value;
}

// Has no option to tolerate duplicate keys; for that, use parse_located and then to_value.
Expected<Value, ParseError> parse(std::string_view text) { return parse_impl<Value>(text); }
Expected<Ordered, ParseError> parse_ordered(std::string_view text) {
  return parse_impl<Ordered>(text);
}

}  // namespace corv::json
