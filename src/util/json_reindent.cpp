/*
 * Validates, reformats and decodes JSON text. Reformatting and lenient decoding begin with a scan
 * that checks the grammar, finds where the value ends and keeps no value. The reformatters then
 * make a second pass over the bytes with no checks of their own, relying on that scan, while the
 * decoders pass the scanned text to nlohmann::json. The readers that skip the scan use the
 * library's parser alone. Every decoded value must also pass a nesting check before it is
 * returned.
 */
#include "util/json_reindent.hpp"

#include <string>
#include <utility>
#include <vector>

#include "util/format.hpp"

namespace zarn::util {

namespace {

// The scanner holds no value, so it may follow text deeper than a decoded value may nest.
constexpr int MAX_DEPTH = 10000;

// Found without recursion, for the reason the bound exists.
template <class Json>
bool nestsTooDeep(const Json& value) {
  // The root counts as level 1 and scalars count too, so [1] reaches level 2. The pointers refer
  // into value, which must stay unchanged during the walk.
  std::vector<std::pair<const Json*, size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > MAX_JSON_DEPTH) return true;
    if (node->is_structured()) {
      for (const auto& sub : *node) pending.emplace_back(&sub, depth + 1);
    }
  }
  return false;
}

template <class Json>
Json readBounded(std::string_view src) {
  // With exceptions off, a parse error yields a discarded value. Excess depth is reported the same
  // way, so callers have a single is_discarded() test for both.
  Json v = Json::parse(src.begin(), src.end(), nullptr, false);
  if (!v.is_discarded() && nestsTooDeep(v)) return Json(Json::value_t::discarded);
  return v;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string quoteChar(char ch) {
  unsigned char c = static_cast<unsigned char>(ch);
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  // A byte from 0x80 up is shown as the code point of the same number, in two UTF-8 bytes: 0xE9
  // becomes 0xC3 0xA9. The message thus stays valid UTF-8 even when the input is not.
  if (c >= 0x80) {
    std::string utf8;
    utf8 += char(0xC0 | (c >> 6));
    utf8 += char(0x80 | (c & 0x3F));
    return "'" + utf8 + "'";
  }
  // Quote supplies the backslash escapes, and its double quotes are swapped for single ones. Both
  // quote characters are handled earlier because their escaping depends on which quote surrounds
  // them.
  std::string q = Quote(std::string_view(&ch, 1));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Recursive-descent validator of one JSON value; records where it ends or why it fails.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // End means the input stopped too early and carries no message, since callers word that case
  // differently. Syntax comes with a message.
  enum class Fail { None, End, Syntax };

  // Scans the value that starts after the blanks at the current position.
  bool value(int depth) {
    skipSpace();
    if (p_ >= s_.size()) return end();
    char c = s_[p_];
    switch (c) {
      // depth counts the containers already open, so the outermost one gets 1. Recursion happens
      // only through object and array, where tooDeep stops it past MAX_DEPTH.
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        if (c == '-' || isDigit(c)) return number();
        return syntax(c, "looking for beginning of value");
    }
  }

  void skipSpace() {
    while (p_ < s_.size() && isSpace(s_[p_])) ++p_;
  }
  size_t pos() const { return p_; }
  Fail fail() const { return fail_; }
  const std::string& message() const { return message_; }
  // Returns false in every case, so that a scanning method can record the failure and leave in one
  // statement. Public because wholeValue reports trailing text through it.
  bool syntax(char c, const std::string& context) {
    fail_ = Fail::Syntax;
    message_ = "invalid character " + quoteChar(c) + " " + context;
    return false;
  }

 private:
  bool end() {
    fail_ = Fail::End;
    return false;
  }

  bool tooDeep(int depth) {
    if (depth <= MAX_DEPTH) return false;
    fail_ = Fail::Syntax;
    message_ = "exceeded max depth";
    return true;
  }

  // Entered with p_ on the opening brace; on success p_ is just past the closing one. The empty
  // object is accepted only before the loop, so after a comma a key is required and {"a":1,} fails
  // at the brace.
  bool object(int depth) {
    if (tooDeep(depth)) return false;
    ++p_;
    skipSpace();
    if (p_ >= s_.size()) return end();
    if (s_[p_] == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      skipSpace();
      if (p_ >= s_.size()) return end();
      if (s_[p_] != '"') return syntax(s_[p_], "looking for beginning of object key string");
      if (!string()) return false;
      skipSpace();
      if (p_ >= s_.size()) return end();
      if (s_[p_] != ':') return syntax(s_[p_], "after object key");
      ++p_;
      if (!value(depth)) return false;
      switch (separator('}', "after object key:value pair")) {
        case Sep::More:
          continue;
        case Sep::Closed:
          return true;
        case Sep::Failed:
          return false;
      }
    }
  }

  bool array(int depth) {
    if (tooDeep(depth)) return false;
    ++p_;
    skipSpace();
    if (p_ >= s_.size()) return end();
    // The only place where an empty array is accepted. In [1,] the closing bracket reaches value()
    // instead and is refused as the beginning of a value.
    if (s_[p_] == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!value(depth)) return false;
      switch (separator(']', "after array element")) {
        case Sep::More:
          continue;
        case Sep::Closed:
          return true;
        case Sep::Failed:
          return false;
      }
    }
  }

  enum class Sep { More, Closed, Failed };
  // After a member or an element: a comma (more follow), the closing bracket, or an error.
  Sep separator(char close, const char* context) {
    skipSpace();
    // end() returns false, so this yields Failed; the call is there to record the reason.
    if (p_ >= s_.size()) return end() ? Sep::Closed : Sep::Failed;
    if (s_[p_] == ',') {
      ++p_;
      return Sep::More;
    }
    if (s_[p_] == close) {
      ++p_;
      return Sep::Closed;
    }
    syntax(s_[p_], context);
    return Sep::Failed;
  }

  // Entered on the opening quote, leaves p_ past the closing one. Bytes from 0x80 up pass
  // unchecked, so a scanned string may still hold invalid UTF-8.
  bool string() {
    ++p_;
    while (p_ < s_.size()) {
      unsigned char c = s_[p_];
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return syntax(char(c), "in string literal");
      if (c == '\\') {
        ++p_;
        if (p_ >= s_.size()) return end();
        char e = s_[p_];
        if (e == 'u') {
          // Stops on the fourth hex digit, which the shared step at the end of the loop then
          // passes. Surrogate pairing is not checked here.
          for (int k = 0; k < 4; ++k) {
            ++p_;
            if (p_ >= s_.size()) return end();
            if (!isHex(s_[p_])) return syntax(s_[p_], "in \\u hexadecimal character escape");
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return syntax(e, "in string escape code");
        }
      }
      ++p_;
    }
    return end();
  }

  bool literal(std::string_view word) {
    for (size_t k = 0; k < word.size(); ++k, ++p_) {
      if (p_ >= s_.size()) return end();
      if (s_[p_] != word[k]) {
        // For trux the message reads: invalid character 'x' in literal true (expecting 'e').
        std::string context = "in literal " + std::string(word) + " (expecting " + quoteChar(word[k]) + ")";
        return syntax(s_[p_], context);
      }
    }
    return true;
  }

  // A number may end the input; what follows it is judged by the caller.
  bool number() {
    if (s_[p_] == '-') {
      ++p_;
      if (p_ >= s_.size()) return end();
      if (!isDigit(s_[p_])) return syntax(s_[p_], "in numeric literal");
    }
    // A leading zero ends the integer part. In 01 the number is just 0, and the 1 is left for the
    // caller, which wholeValue refuses as text after the top-level value.
    if (s_[p_] == '0') {
      ++p_;
    } else {
      while (p_ < s_.size() && isDigit(s_[p_])) ++p_;
    }
    if (p_ < s_.size() && s_[p_] == '.') {
      ++p_;
      if (p_ >= s_.size()) return end();
      if (!isDigit(s_[p_])) return syntax(s_[p_], "after decimal point in numeric literal");
      while (p_ < s_.size() && isDigit(s_[p_])) ++p_;
    }
    if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      ++p_;
      if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
      if (p_ >= s_.size()) return end();
      if (!isDigit(s_[p_])) return syntax(s_[p_], "in exponent of numeric literal");
      while (p_ < s_.size() && isDigit(s_[p_])) ++p_;
    }
    return true;
  }

  // Only a view: the scanned text must outlive the scanner.
  std::string_view s_;
  size_t p_ = 0;
  Fail fail_ = Fail::None;
  std::string message_;
};

// Validates that src is one JSON value with nothing but blanks after it; returns where it ends.
Result<size_t> wholeValue(std::string_view src) {
  Scanner sc(src);
  if (!sc.value(0)) {
    if (sc.fail() == Scanner::Fail::End) return Error::New("unexpected end of JSON input");
    return Error::New(sc.message());
  }
  // Taken before the trailing blanks are skipped, so callers can tell the value from the blanks
  // after it.
  size_t end = sc.pos();
  sc.skipSpace();
  if (sc.pos() < src.size()) {
    sc.syntax(src[sc.pos()], "after top-level value");
    return Error::New(sc.message());
  }
  return end;
}

// Invalid UTF-8 bytes (only possible inside strings once scanned) become U+FFFD, as a lenient
// decoder reads them, instead of failing the whole value.
std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    // The lead byte gives the length; 0 marks a stray continuation byte or a lead byte that UTF-8
    // never uses.
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = s[i + k];
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, surrogates and code points past U+10FFFF. C0 80 decodes to 0, which
    // is below 0x80 and so overlong for two bytes.
    if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
               (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (!ok) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so valid text after a broken sequence survives: E2 82 41 gives
      // two U+FFFD and then A.
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

void newline(std::string& out, std::string_view prefix, std::string_view indent, int depth) {
  out += '\n';
  out += prefix;
  for (int i = 0; i < depth; ++i) out += indent;
}

}  // namespace

Result<std::string> IndentJson(std::string_view src, std::string_view prefix, std::string_view indent) {
  auto end = wholeValue(src);
  if (!end) return end.error();
  std::string out;
  out.reserve(src.size() * 2);
  bool needIndent = false;
  int depth = 0;
  for (size_t i = 0; i < *end; ++i) {
    char c = src[i];
    if (isSpace(c)) continue;
    // The line break after an opening bracket waits for the first content, so empty containers
    // stay as {} or []. With a two-blank indent, {"a":[]} becomes a brace, an indented line "a":
    // [], and a brace at depth 0.
    if (needIndent && c != '}' && c != ']') {
      needIndent = false;
      ++depth;
      newline(out, prefix, indent, depth);
    }
    switch (c) {
      case '"': {
        // Strings are copied byte for byte, escapes included.
        size_t j = i + 1;
        while (src[j] != '"') j += src[j] == '\\' ? 2 : 1;
        // j is on the closing quote, which the scan has proved to exist; stepping over two bytes
        // at a backslash keeps an escaped quote from ending the string.
        out.append(src.substr(i, j - i + 1));
        i = j;
        break;
      }
      case '{':
      case '[':
        needIndent = true;
        out += c;
        break;
      case ',':
        out += c;
        newline(out, prefix, indent, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (needIndent) {
          needIndent = false;
        } else {
          --depth;
          newline(out, prefix, indent, depth);
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  // Blanks after the value are kept as they were; those before and inside it are dropped.
  out.append(src.substr(*end));
  return out;
}

Result<std::string> CompactJson(std::string_view src) {
  auto end = wholeValue(src);
  if (!end) return end.error();
  std::string out;
  out.reserve(src.size());
  for (size_t i = 0; i < *end; ++i) {
    char c = src[i];
    if (isSpace(c)) continue;
    if (c == '"') {
      size_t j = i + 1;
      while (src[j] != '"') j += src[j] == '\\' ? 2 : 1;
      out.append(src.substr(i, j - i + 1));
      i = j;
      continue;
    }
    out += c;
  }
  return out;
}

// The offset counts from the start of src, leading blanks included, and whatever follows the value
// is ignored: for two blanks and then 1 2 it is 3. Blank input gives EOF, a value cut short gives
// unexpected EOF.
Result<size_t> FirstJsonValueEnd(std::string_view src) {
  Scanner sc(src);
  sc.skipSpace();
  if (sc.pos() >= src.size()) return Error::New("EOF");
  if (!sc.value(0)) {
    if (sc.fail() == Scanner::Fail::End) return Error::New("unexpected EOF");
    return Error::New(sc.message());
  }
  return sc.pos();
}

Result<nlohmann::json> DecodeFirstJsonValue(std::string_view src) {
  auto end = FirstJsonValueEnd(src);
  if (!end) return end.error();
  nlohmann::json v;
  try {
    // The cut comes before the repair, because a replacement can change the length and *end is an
    // offset into the original bytes.
    v = nlohmann::json::parse(validUtf8(src.substr(0, *end)));
  } catch (const nlohmann::json::exception& e) {
    // Text the scanner accepts but the decoder refuses: invalid UTF-8 or an out-of-range number.
    return Error::New(e.what());
  }
  if (nestsTooDeep(v)) return Error::New("exceeded max depth");
  return v;
}

Result<nlohmann::json> DecodeJsonValue(std::string_view src) {
  // This scan only rules out trailing text; the decoding below scans again for the end.
  auto end = wholeValue(src);
  if (!end) return end.error();
  return DecodeFirstJsonValue(src);
}

nlohmann::json ReadJson(std::string_view src) { return readBounded<nlohmann::json>(src); }

// Unlike ReadJson, object members keep their order in the text instead of being sorted by key.
nlohmann::ordered_json ReadOrderedJson(std::string_view src) { return readBounded<nlohmann::ordered_json>(src); }

Result<nlohmann::json> ParseJson(std::string_view src) {
  nlohmann::json v;
  try {
    // The library parses the raw bytes here, so invalid UTF-8 is an error rather than being
    // replaced as in DecodeJsonValue.
    v = nlohmann::json::parse(src.begin(), src.end());
  } catch (const nlohmann::json::exception& e) {
    return Error::New(e.what());
  }
  if (nestsTooDeep(v))
    return Error::New("the JSON value nests deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
  return v;
}

std::string ValidUtf8(std::string_view src) { return validUtf8(src); }

}  // namespace zarn::util
