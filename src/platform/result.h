// Result<T>: a value or an Error, with the part of std::expected's surface we
// use (has_value, operator bool, *, ->, value, error). We keep our own type
// because clang cannot parse libstdc++ 12's <expected>.
//
// An Error converts to any Result, so `return Fail("...")` and
// `return r.error()` both work. Nothing is thrown across components: an
// adapter that calls a throwing library catches and returns an Error.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace lanternwick::platform {

struct Error {
  std::string message;  // shown, logged or audited exactly as it is
  int sysErrno = 0;     // set when the OS refused; 0 when we refused
};

// An error of our own making.
Error Fail(std::string message);
// An OS refusal: "op name: reason", reason as the C library words it with a
// lower-case first letter ("open /x/state.json: permission denied").
Error FailErrno(int err, std::string_view op, std::string_view name);

template <class T = void>
class Result {
 public:
  Result(const T& v) : v(std::in_place_index<0>, v) {}
  Result(T&& v) : v(std::in_place_index<0>, std::move(v)) {}
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
             !std::is_same_v<std::remove_cvref_t<U>, Error> && !std::is_same_v<std::remove_cvref_t<U>, T>)
  Result(U&& u) : v(std::in_place_index<0>, T(std::forward<U>(u))) {}
  Result(Error e) : v(std::in_place_index<1>, std::move(e)) {}

  bool has_value() const { return v.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v); }
  const T& value() const& { assert(has_value()); return std::get<0>(v); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!has_value()); return std::get<1>(v); }
  Error&& error() && { assert(!has_value()); return std::get<1>(std::move(v)); }

 private:
  std::variant<T, Error> v;
};

template <>
class Result<void> {
 public:
  Result() = default;
  Result(Error e) : err(std::move(e)), failed(true) {}

  bool has_value() const { return !failed; }
  explicit operator bool() const { return !failed; }
  void value() const { assert(!failed); }

  const Error& error() const& { assert(failed); return err; }
  Error&& error() && { assert(failed); return std::move(err); }

 private:
  Error err;
  bool failed = false;
};

}  // namespace lanternwick::platform
