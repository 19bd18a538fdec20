#pragma once
// The plain text form in which the device commands (and the platform's log download) show JSON
// values of a reply, and the title case of member names.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zarn::session {

// A text unchanged; a number as a double in util::FormatFloat's form (1234567 gives
// "1.234567e+06", 1000000 "1e+06"); true and false; null "<nil>"; a list "[a b]" with its
// elements in this form separated by one blank; an object "map[k:v x:y]" with its members in
// ascending byte order of name. Both JSON flavours give the same text.
std::string PlainText(const nlohmann::json& value);
std::string PlainText(const nlohmann::ordered_json& value);

// The first character and every character after a separator in upper case when it is an ASCII
// letter; separators are the ASCII characters other than letters, digits and "_", and white
// space outside ASCII. Everything else is kept ("download_link" gives "Download_link",
// "last-modified" "Last-Modified").
std::string TitleCase(std::string_view name);

// A JSON value in the form "%v" prints it: a text without quotes, a number in its default form
// (integers with all their digits), true or false, "<nil>" for null or a missing value, and
// arrays and objects as compact JSON.
std::string PlainValue(const nlohmann::json* value);

}  // namespace zarn::session
