#pragma once
// The one owner of a file descriptor: it closes the descriptor when it goes and is moved, never
// copied, so that a descriptor is closed exactly once.
#include <string>

#include "util/error.hpp"

namespace zarn::util {

// Why close() failed: the errno value; Text() is the system's reason alone.
class CloseError : public ErrorInfo {
 public:
  explicit CloseError(int code) : code_(code) {}
  int code() const { return code_; }
  std::string Text() const override;

 private:
  int code_;
};

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Hands the descriptor over to the caller, who closes it; the owner is empty afterwards.
  int Release() noexcept;
  // Closes the descriptor held, unchecked, and takes fd instead (-1: none).
  void Reset(int fd = -1) noexcept;
  // Closes now and says how it went, for a descriptor written to: a CloseError, for the caller to
  // word. The owner is empty afterwards either way; an empty owner closes nothing and succeeds.
  Error Close();

 private:
  int fd_ = -1;
};

}  // namespace zarn::util
