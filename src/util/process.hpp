#pragma once
// Runs external programs without a shell: an argument vector, an optional working directory and
// standard input, captured (or inherited, or discarded) output. Names that come from outside
// must be passed behind "--" or through standard input, never where they could read as options.
#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace zarn::util {

enum class Stdio { Capture, Inherit, Discard };

struct ProcessOptions {
  std::string cwd;            // empty: the current directory
  bool inheritStdin = false;  // false: stdin is `input` (empty: /dev/null)
  std::string input;          // bytes fed to the program's standard input
  Stdio out = Stdio::Capture;
  Stdio err = Stdio::Capture;
  std::map<std::string, std::string> env;  // added to (or replacing in) the inherited environment
};

struct ProcessResult {
  int exitCode = -1;   // the program's exit status; 128 + signal when it was killed
  std::string out;     // captured standard output
  std::string err;     // captured standard error
  long maxRssKiB = 0;  // peak resident set of the child, from wait4
  bool ok() const { return exitCode == 0; }
};

// The signal mask the programs started from here get (by default the caller's). The signal
// watcher sets the mask the tool was started with, so that what it blocks for itself stays its own.
void SetChildSignalMask(const sigset_t& mask);

// Ends every program started here that has not been reaped yet, for the ending-signal path
// before the clean-ups remove what such a program writes into: SIGTERM, then SIGKILL to those
// still running after grace, and returns once each has ended (or a second grace has passed
// after SIGKILL, for one stuck in the kernel). The thread that started a program reaps it and
// then stays in the signal gate, so that it acts on no result of a program that was ended. From
// then on, a program started outside a clean-up is killed at once. Reads only a fixed table of
// process ids, without a lock.
void EndChildren(std::chrono::milliseconds grace = std::chrono::seconds(2));

// Marks the calling thread, while it lives, as running clean-ups: a program it starts (an
// unmount) is part of the clean-up, so EndChildren leaves it to finish, and the thread is never
// held in the gate for it (the clean-up registry's round waits for that thread).
class CleanupScope {
 public:
  CleanupScope();
  ~CleanupScope();
  CleanupScope(const CleanupScope&) = delete;
  CleanupScope& operator=(const CleanupScope&) = delete;
};

// Finds an executable on PATH (or checks a name holding "/"). Empty when there is none.
std::string LookPath(const std::string& name);

// Starts argv[0] (searched on PATH) with argv and waits for it. An error only when it could not
// be started; a program that ran and failed is a result with a non-zero exitCode.
Result<ProcessResult> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// RunProcess, with a non-zero exit turned into an error: "exit status N" (and the captured
// standard error's first line, when there is one).
Result<ProcessResult> RunProcessChecked(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

}  // namespace zarn::util
