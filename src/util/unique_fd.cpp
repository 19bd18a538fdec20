#include "util/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zarn::util {

std::string CloseError::Text() const { return std::strerror(code_); }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

int UniqueFd::Release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::Reset(int fd) noexcept {
  if (fd_ >= 0) (void)::close(fd_);  // unchecked by design: Close() is the checked road
  fd_ = fd;
}

Error UniqueFd::Close() {
  if (fd_ < 0) return {};
  // Linux frees the descriptor even when close() fails (EINTR included): never close it twice.
  int rc = ::close(Release());
  if (rc != 0) return Error::Make<CloseError>(errno);
  return {};
}

}  // namespace zarn::util
