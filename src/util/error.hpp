#pragma once
// Error values: operations return them to their caller; only the dispatcher and the
// logger decide what reaches the user. Kinds are tested with As<T>(), never by text.
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zarn::util {

// Base of every error kind. Text() is what the user sees.
class ErrorInfo {
 public:
  virtual ~ErrorInfo() = default;
  virtual std::string Text() const = 0;
};

class TextError : public ErrorInfo {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// A nullable, cheaply copied error. An empty Error means success. Dropping one unread draws
// a warning (an error in CI); a deliberate drop is written `(void)` with the reason beside it.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorInfo> info) : info_(std::move(info)) {}

  static Error New(std::string text) { return Error(std::make_shared<TextError>(std::move(text))); }
  template <class T, class... Args>
  static Error Make(Args&&... args) {
    return Error(std::make_shared<T>(std::forward<Args>(args)...));
  }

  explicit operator bool() const { return info_ != nullptr; }
  std::string Text() const { return info_ ? info_->Text() : std::string(); }

  // The error as kind T, or nullptr when it is another kind (or no error).
  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(info_.get());
  }
  template <class T>
  bool Is() const {
    return As<T>() != nullptr;
  }

 private:
  std::shared_ptr<const ErrorInfo> info_;
};

[[noreturn]] void ResultReadAfterError(const Error& error);

// A value or an error. Reading the value of an error ends the process (in every build), so a
// caller that forgot to test ok() cannot go on with a made-up default value.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}     // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {  // NOLINT
    if (!error_) error_ = Error::New("no value");   // an empty error holds no value either
  }

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }
  T& value() { return checked(); }
  const T& value() const { return checked(); }
  T& operator*() { return checked(); }
  const T& operator*() const { return checked(); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &checked(); }

 private:
  T& checked() {
    if (!value_) ResultReadAfterError(error_);
    return *value_;
  }
  const T& checked() const {
    if (!value_) ResultReadAfterError(error_);
    return *value_;
  }

  std::optional<T> value_;
  Error error_;
};

}  // namespace zarn::util
