/*
 * Functions return either a plain value or an error wrapped by unexpected(), both converting
 * implicitly to Expected, and the caller tests the result before reading the matching side.
 */
#pragma once
// A small stand-in for std::expected (C++23): failures travel as values.
#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace corv {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  // The index, not the type, picks the alternative, so T and E may be the same type, as in
  // Expected<std::string, std::string>.
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class G>
  Expected(Unexpected<G> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  // With NDEBUG the assert is gone, and std::get throws std::bad_variant_access if an error is
  // held.
  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  E& error() & { assert(!has_value()); return std::get<1>(v_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  template <class G>
  Expected(Unexpected<G> e) : err_(E(std::move(e.error))), ok_(false) {}

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  E& error() & { assert(!ok_); return err_; }
  const E& error() const& { assert(!ok_); return err_; }

 private:
  // A success holds a default-built E too, so E needs a default constructor; with NDEBUG, error()
  // on a success returns it.
  E err_{};
  bool ok_ = true;
};

}  // namespace corv
