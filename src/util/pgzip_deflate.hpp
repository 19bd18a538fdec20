#pragma once
// Joining of independently compressed raw deflate streams into one stream, for the parallel gzip
// writer: a compressor that always ends its output with a final block is made to leave the
// stream open instead.
#include <cstddef>

namespace zarn::util {

// Room that MakeDeflateJoinable may add behind the stream.
inline constexpr size_t DEFLATE_JOIN_SLACK = 5;

// Turns the complete raw deflate stream in data[0, size) into one that another raw deflate
// stream may follow: the final block's BFINAL bit is cleared and an empty stored block aligns
// the end to a byte. Returns the new size, or 0 (data unchanged) when the bytes are not one
// well-formed deflate stream or capacity is below size + DEFLATE_JOIN_SLACK.
size_t MakeDeflateJoinable(unsigned char* data, size_t size, size_t capacity);

}  // namespace zarn::util
