#pragma once
// What the archive sources of this library share: the size of their copy buffers and the texts of
// two common failures. Not for use outside src/util.
#include <cstddef>
#include <cstring>
#include <string>

#include "util/error.hpp"

namespace zarn::util::archive_internal {

inline constexpr size_t BUF = 1 << 16;

inline std::string cause(int err) { return std::strerror(err); }

inline Error notFound(const std::string& path) { return Error::New("File not found: " + path); }

}  // namespace zarn::util::archive_internal
