/*
 * Gathers stateless helpers for strings, version lists, durations and JSON values. Most return a
 * new value, but RemoveQuotes and InsertVersion can change their argument. The JSON functions at
 * the end report bad input through Result or Error instead of throwing parse exceptions.
 */
#include "util/text.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <sstream>

#include "util/format.hpp"
#include "util/json_reindent.hpp"
#include "util/json_writer.hpp"

namespace zarn::util {

std::string WithoutTrailingLineEnds(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return std::string(s);
}

// Gives one part more than there are separators, empty ones included: "a,,b," splits into "a", "",
// "b" and "", and an empty string into one empty part.
std::vector<std::string> SplitAll(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

namespace {

bool isWordChar(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Anything but an optional sign and digits counts as 0, so "12rc" gives 0 and "-3" gives -3.
int64_t versionPart(const std::string& s) {
  if (s.empty()) return 0;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return 0;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return 0;
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

// The parts compare as numbers, not text: "1.10" becomes {1, 10} and sorts after "1.9".
std::pair<int64_t, int64_t> splitVersion(const std::string& v) {
  auto dot = v.find('.');
  if (dot == std::string::npos) return {versionPart(v), 0};
  return {versionPart(v.substr(0, dot)), versionPart(v.substr(dot + 1))};
}

}  // namespace

// Joins the runs of ASCII letters and digits, raising the first letter of each run but the first:
// "foo-bar_baz2" gives "fooBarBaz2".
std::string CamelCase(std::string_view src) {
  std::string out;
  bool first = true;
  size_t i = 0;
  while (i < src.size()) {
    if (!isWordChar(src[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < src.size() && isWordChar(src[j])) ++j;
    std::string run(src.substr(i, j - i));
    if (!first && std::isalpha(static_cast<unsigned char>(run[0]))) {
      run[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(run[0])));
    }
    out += run;
    first = false;
    i = j;
  }
  return out;
}

// Fields are not zero-padded: 93784 gives 26 whole hours, less 24 for the one day, hence "1d
// 2:3:4".
std::string ConvertSeconds(int64_t s) {
  int64_t days = s / 86400;
  int64_t hours = s / 3600 - days * 24;
  int64_t minutes = s / 60 - (s / 3600) * 60;
  int64_t seconds = s % 60;
  return Sprintf("%dd %d:%d:%d", days, hours, minutes, seconds);
}

// A string is stripped in a copy and `in` stays as it was, but an array made up of strings is
// changed in place as well as returned. Other values come back unchanged.
nlohmann::json RemoveQuotes(nlohmann::json& in) {
  auto strip = [](nlohmann::json& v) {
    if (!v.is_string()) return;
    const auto& s = v.get_ref<const std::string&>();
    // One pair of quotes goes at most; the length test keeps a lone quote from counting as both
    // ends.
    if (s.size() > 1 && s.front() == '"' && s.back() == '"') v = s.substr(1, s.size() - 2);
  };
  if (in.is_string()) {
    nlohmann::json copy = in;
    strip(copy);
    return copy;
  }
  if (in.is_array() && std::all_of(in.begin(), in.end(), [](const nlohmann::json& e) { return e.is_string(); })) {
    for (auto& e : in) strip(e);
    return in;
  }
  return in;
}

// Searches the output instead of sorting, so first occurrences keep their order; the cost grows
// with the square of the count.
std::vector<nlohmann::json> RemoveDuplicates(const std::vector<nlohmann::json>& elements) {
  std::vector<nlohmann::json> out;
  for (const auto& e : elements) {
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  }
  return out;
}

// The first `size` entries must already be in ascending order, and whatever stood at index `size`
// is overwritten. Inserting "1.9" into {"1.2", "1.10"} with size 2 gives {"1.2", "1.9", "1.10"};
// an equal version goes after those present.
void InsertVersion(std::vector<std::string>& s, const std::string& a, size_t size) {
  if (s.size() <= size) s.resize(size + 1);
  auto av = splitVersion(a);
  size_t i = 0;
  while (i < size) {
    auto sv = splitVersion(s[i]);
    if (av.first < sv.first) break;
    if (av.first == sv.first && av.second < sv.second) break;
    ++i;
  }
  // Runs from the end down, so each entry is copied before it is overwritten.
  for (size_t k = size; k > i; --k) s[k] = s[k - 1];
  s[i] = a;
}

Result<nlohmann::json> ParseJSONObj(std::string_view s) {
  nlohmann::json v;
  try {
    v = nlohmann::json::parse(s.begin(), s.end());
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  // A JSON null counts as an empty object, while arrays, strings and numbers are refused below.
  if (v.is_null()) return nlohmann::json::object();
  if (!v.is_object()) return Error::New("json: cannot unmarshal " + std::string(v.type_name()) + " into a map");
  // Integers stay integers: a payload re-encoded later must keep every digit.
  return v;
}

}  // namespace zarn::util

namespace zarn::util {

Result<std::string> PrettyHttpResponse(std::string_view body) {
  auto decoded = DecodeFirstJsonValue(body);
  if (!decoded.ok()) return decoded.error();
  auto text = MarshalJsonIndent(*decoded, "", " ");
  // A value that cannot be encoded yields this message as an ok result, so PrettyPrintHttpResponse
  // prints it and reports success.
  if (!text.ok()) return Sprintln("Error parsing HTTP response : ", text.error());
  return "-------------HTTP Response----------------\n" + *text;
}

Error PrettyPrintHttpResponse(std::string_view body) {
  auto text = PrettyHttpResponse(body);
  if (!text.ok()) return text.error();
  Print(*text);
  return {};
}

}  // namespace zarn::util
