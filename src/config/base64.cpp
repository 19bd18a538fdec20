/*
 * Encodes and decodes padded base64 by packing three bytes into a 24-bit number and cutting it
 * into four 6-bit indexes, or the reverse. The decoder first drops line ends while noting where
 * each kept character stood, then checks and decodes group by group, stopping at the first error
 * with an offset into the text as given.
 */
#include "config/base64.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace zarn::config {

namespace {
constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valueOf(char c) {
  auto pos = ALPHABET.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

util::Error illegalAt(size_t offset) {
  return util::Error::New("illegal base64 data at input byte " + std::to_string(offset));
}
}  // namespace

std::string Base64Encode(const std::string& data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    // The uint8_t casts keep bytes from 0x80 up from being sign-extended into the higher bits.
    // "Man" is 0x4D616E, indexes 19, 22, 5 and 46, hence "TWFu".
    uint32_t n = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += ALPHABET[(n >> 6) & 63];
    out += ALPHABET[n & 63];
  }
  // One byte left fills two characters: "M" gives "TQ==". Two left fill three: "Ma" gives "TWE=".
  if (i + 1 == data.size()) {
    uint32_t n = uint8_t(data[i]) << 16;
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    uint32_t n = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += ALPHABET[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

util::Result<std::string> Base64Decode(const std::string& text) {
  // Offsets refer to the input as given, line ends included.
  std::string clean;
  std::vector<size_t> at;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') continue;
    clean += text[i];
    at.push_back(i);
  }
  // Reports the start of the incomplete group: "TWFuTQ" has its last character at 5, so the offset
  // is 4.
  if (clean.size() % 4 != 0) return illegalAt(clean.empty() ? 0 : at.back() / 4 * 4);
  std::string out;
  for (size_t q = 0; q < clean.size(); q += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[q + k];
      if (c == '=') {
        // Padding only in the last group, only in its last two places, and only at the end.
        if (q + 4 != clean.size() || k < 2) return illegalAt(at[q + k]);
        v[k] = 0;
        ++pad;
      } else {
        // Data after padding is refused, so "TQ=a" fails at offset 3.
        if (pad > 0) return illegalAt(at[q + k]);
        v[k] = valueOf(c);
        if (v[k] < 0) return illegalAt(at[q + k]);
      }
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += char((n >> 16) & 0xff);
    // Each '=' takes one byte off the group: "TQ==" has pad 2 and yields just "M".
    if (pad < 2) out += char((n >> 8) & 0xff);
    if (pad < 1) out += char(n & 0xff);
  }
  return out;
}

}  // namespace zarn::config
