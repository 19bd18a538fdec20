#include "session/file_body.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/sniff.hpp"
#include "util/files.hpp"

namespace zarn::session {
namespace {

const char* const PACKAGE_IS_ONE_FILE = "a package is one file";

}  // namespace

util::Result<std::string> ReadWholeFile(const std::string& path) {
  return util::ReadRegularFile(path, 0, "", PACKAGE_IS_ONE_FILE, true);
}

util::Result<util::UniqueFd> OpenFileToSend(const std::string& path) {
  return util::OpenRegularFile(path, PACKAGE_IS_ONE_FILE, true);
}

util::Result<std::string> SniffFileToSend(const std::string& path) {
  auto fd = OpenFileToSend(path);
  if (!fd) return fd.error();
  std::string head(512, '\0');
  size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::read(fd->get(), head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::Error::New("read " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  head.resize(got);
  return net::SniffContentType(head);
}

}  // namespace zarn::session
