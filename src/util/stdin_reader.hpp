#pragma once
// The one reader of standard input that every prompt uses, so that answers given through a
// pipe are never swallowed by a second buffer. Tests swap the stream with SetStdin.
#include <istream>
#include <string>

namespace zarn::util {

// The shared reader: std::cin unless a test installed another stream.
std::istream& Stdin();
// Installs `in` as the shared reader (not owned); nullptr restores std::cin.
void SetStdin(std::istream* in);
// True when the shared reader is the process's real standard input.
bool StdinIsReal();

// Reads one line without its line end ("\n" or "\r\n"). False at the end of input with
// nothing read.
bool ReadLine(std::string& line);
// The whole next answer line, blanks included; empty at the end of input.
std::string ReadAnswerLine();
// The first blank-separated word of the next line; empty for an empty line or end of input.
std::string ReadWord();

// Drops input that `reader` already holds, without reading more. The shared reader is the
// only buffer over standard input, so what it holds are answers not yet read: it is left alone.
void flush(std::istream& reader);

}  // namespace zarn::util
