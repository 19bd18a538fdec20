#pragma once
// The two printing forms and the printf-style dialect that every user-facing text uses.
//   Sprintln: values in their default text form joined by one blank, then a line end.
//   Sprint:   values concatenated; one blank only between two neighbours that are not texts.
//   Sprintf:  verbs %s %d %v %q %t %x %%, with width and '-' (%-15s, %2d).
// Default text forms: integers in decimal, booleans true/false, errors as their text,
// floats in the shortest round-trip form (exponent form from 1e6 or below 1e-4, as %g),
// a list as its elements between square brackets separated by blanks, no value "<nil>".
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.hpp"

namespace zarn::util {

struct Value {
  using List = std::vector<std::string>;
  std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool, Error, List> v;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  Value(bool b) : v(b) {}
  Value(int i) : v(int64_t(i)) {}
  Value(long i) : v(int64_t(i)) {}
  Value(long long i) : v(int64_t(i)) {}
  Value(unsigned i) : v(uint64_t(i)) {}
  Value(unsigned long i) : v(uint64_t(i)) {}
  Value(unsigned long long i) : v(uint64_t(i)) {}
  Value(double d) : v(d) {}
  Value(Error e) : v(std::move(e)) {}
  Value(List l) : v(std::move(l)) {}

  bool isText() const { return std::holds_alternative<std::string>(v); }
};

using Values = std::vector<Value>;

// Decodes the UTF-8 sequence at s[i] into cp; returns its length, or 0 when the bytes there
// are not one valid sequence (overlong forms and surrogates included).
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& cp);

// Default text form of one value (what %v prints).
std::string ToText(const Value& value);
// A double in its default text form: shortest round-trip digits, "2.097152e+06" from 1e6 on.
std::string FormatFloat(double d);
// The text between double quotes with backslash escapes (what %q prints); invalid UTF-8 as \xNN.
std::string Quote(std::string_view s);
// The backslash form of a C control character (\a \b \f \n \r \t \v), or nullptr for any other byte.
const char* ControlEscape(unsigned char c);

std::string SprintValues(const Values& values);
std::string SprintlnValues(const Values& values);
std::string SprintfValues(std::string_view format, const Values& values);

template <class... A>
std::string Sprint(A&&... a) {
  return SprintValues(Values{Value(std::forward<A>(a))...});
}
template <class... A>
std::string Sprintln(A&&... a) {
  return SprintlnValues(Values{Value(std::forward<A>(a))...});
}
template <class... A>
std::string Sprintf(std::string_view format, A&&... a) {
  return SprintfValues(format, Values{Value(std::forward<A>(a))...});
}

// Writes to standard output at once (flushed), for prompts and replies that bypass the logger.
void Print(const std::string& text);
template <class... A>
void Println(A&&... a) {
  Print(Sprintln(std::forward<A>(a)...));
}
template <class... A>
void Printf(std::string_view format, A&&... a) {
  Print(Sprintf(format, std::forward<A>(a)...));
}

}  // namespace zarn::util
