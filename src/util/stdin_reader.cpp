/*
 * Reads answers by the line from std::cin or a stream set in its place. The word and integer
 * readers go through ReadLine, so each call takes a whole line and drops what follows the first
 * word or number.
 */
#include "util/stdin_reader.hpp"

#include <cstdint>
#include <iostream>

#include "util/answer_journal.hpp"

namespace zarn::util {

namespace {
std::istream* g_in = nullptr;

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Returns 0 for missing digits or an out-of-range number and ignores trailing text: "12ab" gives
// 12. With basePrefixes, "0x1f" gives 31 and "010" gives 8.
int64_t leadingInteger(const std::string& line, bool basePrefixes) {
  size_t i = line.find_first_not_of(" \t\v\f\r");
  if (i == std::string::npos) return 0;
  bool negative = false;
  if (line[i] == '+' || line[i] == '-') negative = line[i++] == '-';
  int base = 10;
  if (basePrefixes && i < line.size() && line[i] == '0') {
    if (i + 2 < line.size() && (line[i + 1] == 'x' || line[i + 1] == 'X') && digitValue(line[i + 2]) < 16) {
      base = 16;
      i += 2;
    } else {
      base = 8;
    }
  }
  // Summed as a negative number, which reaches one further than a positive one.
  const int64_t lowest = INT64_MIN;
  int64_t value = 0;
  size_t digits = 0;
  for (; i < line.size() && digitValue(line[i]) < base; ++i, ++digits) {
    int d = digitValue(line[i]);
    // Tested before multiplying, as signed overflow is undefined. In base 10, -922337203685477580
    // still takes an 8 but not a 9.
    if (value < (lowest + d) / base) return 0;
    value = value * base - d;
  }
  if (digits == 0) return 0;
  if (negative) return value;
  // The lowest value has no positive counterpart, so negating it would overflow.
  return value == lowest ? 0 : -value;
}
}  // namespace

std::istream& Stdin() { return g_in ? *g_in : std::cin; }

void SetStdin(std::istream* in) { g_in = in; }

bool StdinIsReal() { return g_in == nullptr || g_in == &std::cin; }

namespace {
bool readLine(std::string& line) {
  line.clear();
  std::istream& in = Stdin();
  if (!std::getline(in, line)) {
    // A last line without line end still counts.
    if (line.empty()) return false;
  }
  // getline removes only the newline, so a CRLF line still ends in a carriage return.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}
}  // namespace

bool ReadLine(std::string& line) { return AnsweredRead(line, readLine); }

std::string ReadAnswerLine() {
  std::string line;
  ReadLine(line);
  return line;
}

bool ReadWord(std::string& word) {
  std::string line;
  word.clear();
  if (!ReadLine(line)) return false;
  const char* blanks = " \t\v\f\r";
  auto start = line.find_first_not_of(blanks);
  // A blank line counts as read, with word left empty.
  if (start == std::string::npos) return true;
  auto end = line.find_first_of(blanks, start);
  word = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
  return true;
}

std::string ReadWord() {
  std::string word;
  ReadWord(word);
  return word;
}

int64_t ReadInteger() { return leadingInteger(ReadAnswerLine(), true); }

int64_t ReadDecimal() { return leadingInteger(ReadAnswerLine(), false); }

void FlushInput(std::istream& reader) {
  if (&reader == &Stdin()) return;
  std::streambuf* buf = reader.rdbuf();
  if (!buf) return;
  // Skips only what in_avail reports, so as not to wait for new input.
  std::streamsize held = buf->in_avail();
  if (held > 0) reader.ignore(held);
}

}  // namespace zarn::util
