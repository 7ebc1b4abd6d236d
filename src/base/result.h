// Errors are values: every fallible operation gives a Result<T> that holds
// either the value or the whole error text of the failure.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace bm {

// What the caller may need to tell apart without parsing the text. Only the
// platform layer sets a kind other than kOther.
enum class ErrorKind {
  kOther,
  kNotFound,       // the file, or a directory on its path, does not exist
  kAlreadyExists,  // an exclusive create found something there
  kInterrupted,    // a read or write was interrupted and may be repeated
  kBusy,           // another process holds the lock that was asked for
};

struct Error {
  std::string text;  // lower-case phrase, no final period
  ErrorKind kind = ErrorKind::kOther;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  T& value() {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const {
    assert(ok());
    return std::get<0>(v_);
  }
  const std::string& error() const {
    assert(!ok());
    return std::get<1>(v_).text;
  }
  ErrorKind error_kind() const {
    assert(!ok());
    return std::get<1>(v_).kind;
  }
  // The error itself, to pass on unchanged or with context added in front.
  const Error& error_value() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

using Status = Result<std::monostate>;
inline Status success() { return std::monostate{}; }

// Puts context in front of an error's text and keeps its kind.
inline Error with_context(const std::string& context, const Error& inner) {
  return Error{context + inner.text, inner.kind};
}

}  // namespace bm
