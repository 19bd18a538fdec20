#pragma once
// Token-level handling of JSON text: re-indenting a reply without decoding it (member order and
// the literal text of numbers and strings stay as received), and finding or decoding the first
// JSON value of a byte stream. Error texts follow the usual decoder wording, such as
// "invalid character 'x' looking for beginning of value" and "unexpected end of JSON input".
//
// Every decoder here is the reader of JSON that comes from outside the tool (replies of the
// device, the portal, the gateway and the Docker daemon, files and archive members a user hands
// over): nlohmann's encoder, its copies and our own walkers recurse once per level, so a decoded
// value nested deeper than MAX_JSON_DEPTH is refused whole, as text that is no JSON is. (The
// members of a saved Docker image keep the tighter bound of docker/saved_image/saved_image.hpp,
// whose error names the member.)
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace zarn::util {

// Levels a decoded value may nest (the value itself is level 1).
inline constexpr size_t MAX_JSON_DEPTH = 256;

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
// keep all their digits; other numbers become doubles. A value nested deeper than MAX_JSON_DEPTH
// is the error "exceeded max depth".
Result<nlohmann::json> DecodeFirstJsonValue(std::string_view src);

// src decoded as exactly one JSON value, as DecodeFirstJsonValue decodes it; anything but blanks
// after the value is an error ("invalid character 'x' after top-level value").
Result<nlohmann::json> DecodeJsonValue(std::string_view src);

// src decoded by nlohmann's parser, for readers that keep its forms (invalid UTF-8 refused, its
// error texts): a discarded value (is_discarded()) when src is no JSON or nests deeper than
// MAX_JSON_DEPTH, as parse(src, nullptr, false) gives for the former.
nlohmann::json ReadJson(std::string_view src);
nlohmann::ordered_json ReadOrderedJson(std::string_view src);
// The same with the reason as an error: nlohmann's exception text, or "the JSON value nests
// deeper than 256 levels".
Result<nlohmann::json> ParseJson(std::string_view src);

// src with every byte that begins no valid UTF-8 sequence replaced by U+FFFD, as a lenient
// decoder reads strings.
std::string ValidUtf8(std::string_view src);

}  // namespace zarn::util
