#pragma once
// The one reader of standard input that every prompt uses, so that answers given through a
// pipe are never swallowed by a second buffer. Tests swap the stream with SetStdin.
#include <cstdint>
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
// The same into word; false at the end of input with nothing read (an empty line gives true and
// an empty word).
bool ReadWord(std::string& word);
// The integer at the start of the next line, as numbered menus read it: blanks skipped, an
// optional sign, then "0x" or "0X" and hexadecimal digits, "0" and octal digits, or decimal
// digits, as many as follow ("12abc" gives 12, "0x1f" 31, "010" 8). An empty line, the end of
// input, a line that begins with no number, and a number beyond 64 bits give 0.
int64_t ReadInteger();
// The same with decimal digits only ("010" gives 10, "0x1f" 0).
int64_t ReadDecimal();

// Drops input that `reader` already holds, without reading more. The shared reader is the
// only buffer over standard input, so what it holds are answers not yet read: it is left alone.
void FlushInput(std::istream& reader);

}  // namespace zarn::util
