#pragma once
// Files that a request sends as its body (a package, a cartridge, a layer, a trust anchor) or
// that a command reads whole: each must be one regular file, checked before a byte is read.
#include <string>

#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace zarn::session {

// The whole file read into memory. A path that names no regular file is an error.
util::Result<std::string> ReadWholeFile(const std::string& path);

// A file that a request will send as its body (a cartridge, a layer, a trust anchor): checked as
// ReadWholeFile checks it, with the same errors, but only its first 512 bytes are read; the MIME
// type they sniff to, for the request's "Content-Type".
util::Result<std::string> SniffFileToSend(const std::string& path);
// The same check alone, for a body whose type is fixed: the file opened, nothing read.
util::Result<util::UniqueFd> OpenFileToSend(const std::string& path);

}  // namespace zarn::session
