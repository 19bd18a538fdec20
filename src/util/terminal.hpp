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

// Puts the terminal's echo back when a password prompt or a RawTerminal turned it off; nothing
// otherwise. For a process that ends by a signal its own way (the signal watcher), not through
// ReadPassword's handlers. Async-signal-safe.
void RestoreEchoIfPrompting();

// The terminal on `fd` in raw mode while the object lives, for a remote terminal that echoes and
// edits the line itself: each key is read as it is typed, unechoed and untranslated, while the
// signal keys (Ctrl+C) still signal. The settings come back when it goes, and as ReadPassword's
// echo does when SIGINT, SIGTERM or SIGHUP end the process meanwhile. A descriptor that is no
// terminal, or one that cannot be set, is left as it is (Active() false). One at a time.
class RawTerminal {
 public:
  explicit RawTerminal(int fd);
  ~RawTerminal();
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;
  bool Active() const { return active_; }
  // The settings back now, as when the object goes (Active() false from here on).
  void Restore();
  // The key that ended the input in line mode (Ctrl+D); raw mode reads it as a byte.
  char EndOfInputKey() const { return endKey_; }

 private:
  bool active_ = false;
  char endKey_ = 0;
};

}  // namespace zarn::util
