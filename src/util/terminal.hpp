#pragma once
#include <string>

#include "util/error.hpp"

namespace zarn::util {

// Longest password line accepted, in bytes.
constexpr size_t MAX_PASSWORD_BYTES = 512;

// Reads one password line from the shared standard-input reader. When that reader is a
// terminal its echo is off while reading; it is restored afterwards, and also when SIGINT,
// SIGTERM or SIGHUP end the process during the read. Fails at the end of input with nothing
// read, when the terminal cannot be set, and for a line longer than MAX_PASSWORD_BYTES.
Result<std::string> ReadPassword();

}  // namespace zarn::util
