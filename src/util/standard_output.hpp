#pragma once
// The one writer of standard output (util::Print and the answer journal's replay use it), which
// remembers whether the last line it wrote is still open.
#include <string_view>

namespace zarn::util {

// Writes bytes to standard output as they are, flushed.
void WriteStandardOutput(std::string_view bytes);
// Whether what standard output got last ends without a line end (a prompt, say).
bool StandardOutputLineOpen();
// Forgets the open line: for a new command run in the same process with a fresh capture of
// standard output (tests).
void ForgetStandardOutputLine();

}  // namespace zarn::util
