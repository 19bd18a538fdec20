/*
 * Opens, sniffs or reads a file to send through util's regular-file functions, giving each the
 * same refusal text so that their errors match.
 */
#include "session/file_body.hpp"

#include <sys/stat.h>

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
  return util::OpenRegularFile(path, {.what = PACKAGE_IS_ONE_FILE, .directoryApart = true});
}

util::Result<std::string> SniffFileToSend(const std::string& path) {
  struct stat st {};
  // One open serves both steps: it fills st, and the sniffer gets that size with the same
  // descriptor.
  auto fd = util::OpenRegularFile(path, {.what = PACKAGE_IS_ONE_FILE, .directoryApart = true}, &st);
  if (!fd) return fd.error();
  return net::SniffOpenedFile(fd->get(), st.st_size, path);
}

}  // namespace zarn::session
