/*
 * Reads the body of a diagnostic reply as one quoted literal and falls back to JSON decoding when
 * the literal rules refuse it. UnquoteLiteral picks the form by the first character and walks the
 * text with unquoteChar, which moves the shared index past each character it accepts. A refusal
 * anywhere discards the text gathered so far.
 */
#include "platform/quoted.hpp"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "util/format.hpp"
#include "util/json_reindent.hpp"

namespace zarn::platform {
namespace {

// The caller has already excluded surrogates and values above 0x10FFFF. U+00E9, for example, takes
// the two-byte branch and becomes 0xC3 0xA9.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One character of a quoted literal at s[i] (not the closing quote), appended to out; false for
// a character that may not stand there.
bool unquoteChar(std::string_view s, size_t& i, char quote, std::string& out) {
  // Plain char may be signed, so without this cast the test for bytes from 0x80 up could fail.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == static_cast<unsigned char>(quote) || c == '\n') return false;
  if (c >= 0x80) {
    uint32_t cp = 0;
    size_t len = util::DecodeUtf8(s, i, cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += 1;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
    return true;
  }
  if (c != '\\') {
    out += static_cast<char>(c);
    i += 1;
    return true;
  }
  if (i + 1 >= s.size()) return false;
  char e = s[i + 1];
  i += 2;
  switch (e) {
    case 'a':
      out += '\a';
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'v':
      out += '\v';
      return true;
    case '\\':
      out += '\\';
      return true;
    case '\'':
    case '"':
      // Only the enclosing quote may be escaped: \' is refused inside double quotes, and \" inside
      // single ones.
      if (e != quote) return false;
      out += e;
      return true;
    case 'x':
    case 'u':
    case 'U': {
      size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      // The index already stands on the first digit, so the remaining length is compared with the
      // digits needed before they are read.
      if (s.size() - i < n) return false;
      uint32_t v = 0;
      for (size_t k = 0; k < n; ++k) {
        int h = hexValue(s[i + k]);
        if (h < 0) return false;
        v = (v << 4) | static_cast<uint32_t>(h);
      }
      i += n;
      if (e == 'x') {
        out += static_cast<char>(v);
        return true;
      }
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      appendUtf8(out, v);
      return true;
    }
    default:
      // Exactly three octal digits are needed, the first being e itself. \101 runs through 1 and 8
      // to 65, which is "A"; \400 would be 256 and is refused as more than a byte.
      if (e < '0' || e > '7' || s.size() - i < 2) return false;
      uint32_t v = static_cast<uint32_t>(e - '0');
      for (size_t k = 0; k < 2; ++k) {
        char d = s[i + k];
        if (d < '0' || d > '7') return false;
        v = (v << 3) | static_cast<uint32_t>(d - '0');
      }
      i += 2;
      if (v > 255) return false;
      out += static_cast<char>(v);
      return true;
  }
}

}  // namespace

std::optional<std::string> UnquoteLiteral(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  const char quote = text.front();
  if (quote == '`') {
    if (text.back() != '`' || text.substr(1, text.size() - 2).find('`') != std::string_view::npos) return std::nullopt;
    std::string out;
    for (char c : text.substr(1, text.size() - 2)) {
      if (c != '\r') out += c;
    }
    return out;
  }
  if (quote != '"' && quote != '\'') return std::nullopt;
  std::string out;
  size_t i = 1;
  size_t chars = 0;
  while (i < text.size() && text[i] != quote) {
    // Counts characters and not bytes, so one multi-byte character fits between single quotes.
    if (quote == '\'' && chars == 1) return std::nullopt;
    if (!unquoteChar(text, i, quote, out)) return std::nullopt;
    ++chars;
  }
  // The closing quote must be the last byte. This refuses text after it, as in "a"b, and also a
  // literal that never closes, where the index has reached the end.
  if (i + 1 != text.size() || (quote == '\'' && chars != 1)) return std::nullopt;
  return out;
}

std::string DiagnosticText(std::string_view body) {
  if (auto value = UnquoteLiteral(body)) return *value;
  // A JSON string whose escapes the literal forms lack ("\/", a surrogate pair): its text; blanks
  // around the quotes still make it no literal.
  if (body.size() >= 2 && body.front() == '"' && body.back() == '"') {
    auto value = util::DecodeJsonValue(body);
    if (value && value->is_string()) return value->get<std::string>();
  }
  return "";
}

}  // namespace zarn::platform
