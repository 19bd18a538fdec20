#pragma once
#include <string>

#include "util/error.hpp"

namespace zarn::util {

// Longest password line accepted, in bytes.
constexpr size_t MAX_PASSWORD_BYTES = 512;

// Prints `prompt` and reads one password line from the shared standard-input reader. When that
// reader is a terminal, echo goes off before the prompt appears (so nothing typed after it is
// shown) and is restored afterwards, also when SIGINT, SIGTERM or SIGHUP end the process during
// the read. Fails at the end of input with nothing read, when the terminal cannot be set, and
// for a line longer than MAX_PASSWORD_BYTES.
Result<std::string> ReadPassword(const std::string& prompt = "");

// Puts the terminal's echo back when a password prompt turned it off; nothing otherwise. For a
// process that ends by a signal its own way (the signal watcher), not through ReadPassword's
// handlers. Async-signal-safe.
void RestoreEchoIfPrompting();

}  // namespace zarn::util
