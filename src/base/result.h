// Error values. Operations return Status or Result<T>; nothing throws across a module boundary.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace tw {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  bool operator==(const Error& o) const { return message_ == o.message_; }

 private:
  std::string message_;
};

// Wraps an error with context: "context: wrapped".
inline Error Wrap(std::string_view context, const Error& e) {
  std::string m(context);
  m += ": ";
  m += e.message();
  return Error(std::move(m));
}

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error e) : ok_(false), error_(std::move(e)) {}  // NOLINT: implicit on purpose
  static Status Ok() { return Status(); }
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { return error_; }
  const std::string& message() const { return error_.message(); }

 private:
  bool ok_ = true;
  Error error_;
};

// A value or an error. E is Error for most of the tree; a module whose callers must tell
// failures apart by kind uses its own failure type (the store's Failure). E must have
// message(); its text is what message() gives.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(E e) : v_(std::in_place_index<1>, std::move(e)) {}          // NOLINT
  // Anything the failure type accepts implicitly (the store's Failure takes the store's
  // Error and a plain Error), as long as it is not a value.
  template <class U>
  requires(!std::is_same_v<std::remove_cvref_t<U>, E> &&
           !std::is_same_v<std::remove_cvref_t<U>, Status> && std::is_convertible_v<U, E> &&
           !std::is_convertible_v<U, T>) Result(U&& e)
      : v_(std::in_place_index<1>, E(std::forward<U>(e))) {}  // NOLINT
  // Only for failed statuses.
  Result(Status s)  // NOLINT
      requires std::is_convertible_v<const Error&, E> : v_(std::in_place_index<1>, E(s.error())) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const E& error() const { return std::get<1>(v_); }
  decltype(auto) message() const { return error().message(); }
  Status status() const requires std::is_same_v<E, Error> {
    return ok() ? Status() : Status(error());
  }

  // Kind questions of failure types that have kinds (the store's codes and missing files);
  // false while the result holds a value.
  bool Is(std::string_view code) const requires requires(const E& e) {
    { e.Is(code) } -> std::same_as<bool>;
  }
  { return !ok() && error().Is(code); }
  bool NotFound() const requires requires(const E& e) {
    { e.NotFound() } -> std::same_as<bool>;
  }
  { return !ok() && error().NotFound(); }

 private:
  std::variant<T, E> v_;
};

}  // namespace tw
