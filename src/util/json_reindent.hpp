#pragma once
// Token-level handling of JSON text: re-indenting a reply without decoding it (member order and
// the literal text of numbers and strings stay as received), and finding or decoding the first
// JSON value of a byte stream. Error texts follow the usual decoder wording, such as
// "invalid character 'x' looking for beginning of value" and "unexpected end of JSON input".
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace zarn::util {

// src re-indented: one element per line, each line after the first starting with prefix and one
// indent per level, ": " after keys, empty objects and lists kept as {} and []. Leading blanks are
// dropped, trailing blanks kept. src must be exactly one JSON value; otherwise the error.
Result<std::string> IndentJson(std::string_view src, std::string_view prefix, std::string_view indent);

// src with every insignificant blank removed; same validation as IndentJson.
Result<std::string> CompactJson(std::string_view src);

// Where the first JSON value of src ends (what follows it is not looked at), as a stream decoder
// reads it: "EOF" when src holds only blanks, "unexpected EOF" when the value is cut short.
Result<size_t> FirstJsonValueEnd(std::string_view src);

// The first JSON value of src decoded (as FirstJsonValueEnd reads it). Integers that fit in 64 bits
// keep all their digits; other numbers become doubles.
Result<nlohmann::json> DecodeFirstJsonValue(std::string_view src);

// src decoded as exactly one JSON value, as DecodeFirstJsonValue decodes it; anything but blanks
// after the value is an error ("invalid character 'x' after top-level value").
Result<nlohmann::json> DecodeJsonValue(std::string_view src);

// src with every byte that begins no valid UTF-8 sequence replaced by U+FFFD, as a lenient
// decoder reads strings.
std::string ValidUtf8(std::string_view src);

}  // namespace zarn::util
