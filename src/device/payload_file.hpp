#pragma once
// Payload files: a JSON document that a command sends as its request body (an activation, a
// network or bridge document, an object-store policy). Every payload command reads its file and
// shows a refused one through these two, so that none reads or prints without bound.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zarn::device {

inline constexpr int64_t MAX_PAYLOAD_FILE_BYTES = int64_t{64} << 20;
inline constexpr size_t SHOWN_PAYLOAD_BYTES = 4096;

// The file's text, unchanged. A file larger than 64 MiB is refused before a byte is read, a
// FIFO or folder without waiting: util::ReadRegularFile's errors ("read <path>: larger than
// 64 MiB; a payload is one file", ...).
util::Result<std::string> ReadPayloadFile(const std::string& path);

// The line "The contents of Payload file doesn't seem to be valid JSON! \n <text> \n" with at most
// the first 4 KiB of the text (cut before a character that would not fit whole) followed by "…"
// when there is more.
std::string InvalidPayloadLine(std::string_view text);

}  // namespace zarn::device
