#include "util/stdin_reader.hpp"

#include <iostream>

namespace zarn::util {

namespace {
std::istream* g_in = nullptr;
}

std::istream& Stdin() { return g_in ? *g_in : std::cin; }

void SetStdin(std::istream* in) { g_in = in; }

bool StdinIsReal() { return g_in == nullptr || g_in == &std::cin; }

bool ReadLine(std::string& line) {
  line.clear();
  std::istream& in = Stdin();
  if (!std::getline(in, line)) {
    // A last line without line end still counts.
    if (line.empty()) return false;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

std::string ReadAnswerLine() {
  std::string line;
  ReadLine(line);
  return line;
}

std::string ReadWord() {
  std::string line = ReadAnswerLine();
  const char* blanks = " \t\v\f\r";
  auto start = line.find_first_not_of(blanks);
  if (start == std::string::npos) return {};
  auto end = line.find_first_of(blanks, start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

void flush(std::istream& reader) {
  if (&reader == &Stdin()) return;
  std::streambuf* buf = reader.rdbuf();
  if (!buf) return;
  std::streamsize held = buf->in_avail();
  if (held > 0) reader.ignore(held);
}

}  // namespace zarn::util
