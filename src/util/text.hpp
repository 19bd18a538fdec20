#pragma once
// Small text and value routines shared by the packaging and device code.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace zarn::util {

// A set of values of one kind. Members of distinct kinds never compare equal, which the type
// parameter enforces (a set of file-system types never holds a plain text).
template <class T>
class Hashset {
 public:
  template <class... A>
  void Add(A&&... values) {
    (set.insert(T(std::forward<A>(values))), ...);
  }
  bool contains(const T& v) const { return set.count(v) != 0; }
  size_t size() const { return set.size(); }
  std::vector<T> ToArray() const { return std::vector<T>(set.begin(), set.end()); }

  std::set<T> set;
};

// Every piece between separators, empty ones included ("a,,b" gives three).
std::vector<std::string> SplitAll(const std::string& s, char sep);
// s without the line ends it ends with.
std::string WithoutTrailingLineEnds(std::string_view s);

// Runs of [0-9A-Za-z]; the first kept as is, later runs with an upper-case first letter, joined.
std::string CamelCase(std::string_view src);

// "%dd %d:%d:%d": days, hours, minutes, seconds, no leading zeros.
std::string ConvertSeconds(int64_t inputSeconds);

// A text longer than one character between double quotes loses them; a list of texts is treated
// element by element, in place; anything else comes back unchanged.
nlohmann::json RemoveQuotes(nlohmann::json& in);

// The distinct values (by kind and value), in no fixed order.
std::vector<nlohmann::json> RemoveDuplicates(const std::vector<nlohmann::json>& elements);

// s holds size ascending "major.minor" versions and room for one more; a is inserted in order
// (numeric parts; a part that is no number counts as 0; equal versions go after).
void InsertVersion(std::vector<std::string>& s, const std::string& a, size_t size);

// Decodes a JSON object; integers that fit in 64 bits keep all their digits. JSON null gives an empty object; anything
// that is not an object, or no JSON, is an error.
Result<nlohmann::json> ParseJSONObj(std::string_view s);

// Prints "-------------HTTP Response----------------" and the body's first JSON value re-indented
// with one blank per level, straight to standard output. A body that is no JSON returns the
// decode error and prints nothing.
Error PrettyPrintHttpResponse(std::string_view body);
// What PrettyPrintHttpResponse prints, or its error.
Result<std::string> PrettyHttpResponse(std::string_view body);

}  // namespace zarn::util
