#pragma once
// The text of a diagnostic reply: one quoted literal that fills the whole body.
#include <optional>
#include <string>
#include <string_view>

namespace zarn::platform {

// The value of one quoted literal that is the whole text, or nullopt: in double quotes with
// backslash escapes (\a \b \f \n \r \t \v \\ \" \ooo \xhh \uhhhh \Uhhhhhhhh) and no raw line
// break; in back quotes verbatim, carriage returns removed; one character in single quotes.
// \x and octal escapes give one byte; a byte that begins no UTF-8 sequence reads as U+FFFD.
std::optional<std::string> UnquoteLiteral(std::string_view text);

// What a diagnostic shows: the literal's value; else, for a body that is one JSON string (such as
// one with "\/" or a surrogate pair), its decoded text; else the empty text.
std::string DiagnosticText(std::string_view body);

}  // namespace zarn::platform
