#ifndef VELMORA_BASE_ERROR_H_
#define VELMORA_BASE_ERROR_H_

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace velmora {

// An error meant for the user: a UTF-8 message (Vietnamese where the program
// says so) and an optional cause, the lower error it came from. Copies share
// the cause.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // Builds an error from `format`, in which "%w" stands for the cause's
  // message; the cause stays attached. A format without "%w" keeps the cause
  // attached all the same.
  static Error Wrap(std::string_view format, const Error& cause);

  const std::string& message() const { return message_; }
  // The attached cause, or nullptr when this error has none.
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error in its cause chain has exactly `message`.
  bool Is(std::string_view message) const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

namespace detail {
inline std::string FormatArg(const std::string& s) { return s; }
inline std::string FormatArg(std::string_view s) { return std::string(s); }
inline std::string FormatArg(const char* s) { return s; }
inline std::string FormatArg(bool b) { return b ? "true" : "false"; }
inline std::string FormatArg(const Error& e) { return e.message(); }
template <typename T>
std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, std::string>
FormatArg(T v) {
  return std::to_string(v);
}
std::string FormatWith(std::string_view format,
                       std::initializer_list<std::string> args);
}  // namespace detail

// Fills the fixed message texts: each "%d", "%s" or "%v" in `format` is
// replaced, in order, by the next argument in its text form (integers in
// decimal, bools as "true"/"false", errors as their message). "%w" is left for
// Error::Wrap; "%%" gives "%".
template <typename... Args>
std::string Format(std::string_view format, const Args&... args) {
  return detail::FormatWith(format, {detail::FormatArg(args)...});
}

// The value of an operation that can fail: either a T or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value)
      : data_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error)
      : data_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // REQUIRES: ok().
  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // REQUIRES: !ok().
  const Error& error() const { return std::get<1>(data_); }

 private:
  std::variant<T, Error> data_;
};

// The outcome of an operation without a value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT
  static Status Ok() { return Status(); }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  // REQUIRES: !ok().
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace velmora

#endif  // VELMORA_BASE_ERROR_H_
