/*
 * Renders tagged values as text and sends finished text to standard output. SprintfValues parses
 * each directive into a Spec and hands it, with the next value, to formatOne, which picks a
 * formatter by the kind of value and then applies the width. A verb that does not fit its value, a
 * missing value and a surplus one are reported inside the resulting text, so a bad format does not
 * stop the caller. ToText is the route without verbs, shared by the Sprint functions and by those
 * reports. The output functions also remember whether the last byte written left a line
 * unfinished.
 */
#include "util/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <system_error>

#include "util/answer_journal.hpp"
#include "util/standard_output.hpp"

namespace zarn::util {

namespace {

// The numbers are positions in the variant Value::v, and formatOne switches on the same ones;
// reordering the alternatives means changing both. Position 0, the empty value, falls to the
// default.
std::string typeName(const Value& value) {
  switch (value.v.index()) {
    case 1:
      return "string";
    case 2:
      return "int";
    case 3:
      return "uint";
    case 4:
      return "float64";
    case 5:
      return "bool";
    case 6:
      return "error";
    case 7:
      return "[]string";
    default:
      return "<nil>";
  }
}

// Shortest round-trip digits of d in the given form.
std::string shortest(double d, std::chars_format form) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, form);
  return std::string(buf, res.ptr);
}

std::string withPrecision(double d, std::chars_format form, int precision) {
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, d, form, precision);
  if (res.ec != std::errc()) return shortest(d, form);
  return std::string(buf, res.ptr);
}

std::string nonFinite(double d) {
  if (std::isnan(d)) return "NaN";
  return d > 0 ? "+Inf" : "-Inf";
}

// %g with the shortest digits: exponent form when the decimal exponent is below -4 or from 6 on.
std::string shortestG(double d) {
  if (!std::isfinite(d)) return nonFinite(d);
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  // The scientific form is made first because its exponent decides the layout: 123456 gives
  // 1.23456e+05, exponent 5, and is printed fixed as 123456, while 1234567 has exponent 6 and
  // stays 1.234567e+06.
  std::string sci = shortest(d, std::chars_format::scientific);
  auto e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 6) return sci;
  return shortest(d, std::chars_format::fixed);
}

// %g with an explicit precision, trailing zeros removed as C's %g does.
std::string precisionG(double d, int precision) {
  if (!std::isfinite(d)) return nonFinite(d);
  if (precision == 0) precision = 1;
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*g", precision, d);
  return buf;
}

// Counts characters by leaving out UTF-8 continuation bytes (binary 10xxxxxx), so the two bytes C3
// A9 count as one. It does not validate: a stray continuation byte adds nothing to the count.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Length of the character at i, or 0 where the bytes are malformed. Callers must keep i below
// s.size(), as the decoder reads s[i] at once, and must step over a 0 themselves or their loop
// would stand still.
size_t utf8Len(std::string_view s, size_t i) {
  uint32_t cp;
  return DecodeUtf8(s, i, cp);
}

std::string hexBytes(std::string_view s, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  const char* digits = upper ? up : lo;
  std::string out;
  // The bytes are taken as unsigned so that c >> 4 stays within 0 to 15; a negative char would
  // index outside the digit table.
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

// Gives nullptr for a byte without a short escape, which Quote takes as the sign to try its other
// rules.
const char* ControlEscape(unsigned char c) {
  switch (c) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      return nullptr;
  }
}

// Puts s in double quotes, escaping quotes, backslashes and control characters while keeping valid
// multi-byte characters readable. Only bytes that cannot be decoded, and control characters
// without a short escape, become \x and two hex digits.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    size_t len = utf8Len(s, i);
    if (len == 0) {
      // Only the one bad byte is consumed, so decoding resumes at the very next byte: FF followed
      // by "a" gives \xffa.
      out += "\\x" + hexBytes(s.substr(i, 1), false);
      ++i;
      continue;
    }
    // From here on c is a single ASCII byte, which is what the escape checks below rely on.
    if (len > 1) {
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    if (const char* esc = ControlEscape(c)) {
      out += esc;
      ++i;
      continue;
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += "\\x" + hexBytes(s.substr(i, 1), false);
        else
          out += char(c);
    }
    ++i;
  }
  return out + "\"";
}

std::string FormatFloat(double d) { return shortestG(d); }

// An Error that holds nothing reads "<nil>", just like the empty value. List elements are joined
// by spaces without quoting, so {"a b", "c"} and {"a", "b c"} give the same text.
std::string ToText(const Value& value) {
  struct {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return shortestG(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const Error& e) const { return e ? e.Text() : "<nil>"; }
    std::string operator()(const Value::List& l) const {
      std::string out = "[";
      for (size_t i = 0; i < l.size(); ++i) {
        if (i) out += ' ';
        out += l[i];
      }
      return out + "]";
    }
  } visitor;
  return std::visit(visitor, value.v);
}

std::string SprintValues(const Values& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    // A space goes only between two neighbours that both answer false to isText(); SprintlnValues
    // puts one between every pair.
    if (i > 0 && !values[i].isText() && !values[i - 1].isText()) out += ' ';
    out += ToText(values[i]);
  }
  return out;
}

std::string SprintlnValues(const Values& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ' ';
    out += ToText(values[i]);
  }
  return out + '\n';
}

namespace {

// One parsed directive. A width or precision of -1 means it was not given, which differs from 0:
// %f prints six decimals, %.0f none.
struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1;
  int precision = -1;
  char verb = 0;
};

// Fills body up to the width, counted in characters rather than bytes. A body already that long is
// returned whole, never cut. The minus flag is tested before zero, so left alignment always fills
// with spaces.
std::string pad(std::string body, const Spec& spec, bool numeric) {
  if (spec.width < 0) return body;
  size_t n = runeCount(body);
  if (n >= size_t(spec.width)) return body;
  size_t fill = spec.width - n;
  if (spec.minus) return body + std::string(fill, ' ');
  if (spec.zero) {
    size_t at = 0;
    // Zeros belong behind the sign: -42 at width 6 needs three and becomes -00042.
    if (numeric && !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) at = 1;
    return body.insert(at, fill, '0');
  }
  return std::string(fill, ' ') + body;
}

// Stands in for a value its verb cannot format: %d given the string hi yields %!d(string=hi).
// Width and flags are not applied to this text.
std::string badVerb(const Spec& spec, const Value& value) {
  std::string out = "%!";
  out += spec.verb;
  out += '(';
  if (std::holds_alternative<std::monostate>(value.v)) return out + "<nil>)";
  return out + typeName(value) + "=" + ToText(value) + ")";
}

// Takes sign and magnitude apart, so the most negative int64_t needs no special case. An unknown
// verb sets ok to false, and formatOne then answers with badVerb.
std::string formatInteger(bool negative, uint64_t magnitude, const Spec& spec, bool& ok) {
  ok = true;
  std::string digits;
  int base = 10;
  bool upper = false;
  switch (spec.verb) {
    case 'd':
    case 'v':
      base = 10;
      break;
    case 'x':
      base = 16;
      break;
    case 'X':
      base = 16;
      upper = true;
      break;
    case 'o':
      base = 8;
      break;
    case 'b':
      base = 2;
      break;
    default:
      ok = false;
      return {};
  }
  // Base 2 is the longest case, with 64 digits for a uint64_t.
  char buf[70];
  auto res = std::to_chars(buf, buf + sizeof buf, magnitude, base);
  digits.assign(buf, res.ptr);
  if (upper)
    for (auto& ch : digits) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  // Precision is a minimum number of digits, not counting the sign: %.5d of -42 gives -00042.
  if (spec.precision >= 0 && digits.size() < size_t(spec.precision))
    digits.insert(0, spec.precision - digits.size(), '0');
  // An explicit precision of 0 prints the value 0 as no digits at all, which is why this tests for
  // 0 and not for the unset -1.
  if (spec.precision == 0 && magnitude == 0) digits.clear();
  // The prefix goes on after the precision zeros and before the sign, giving the order sign, 0x,
  // zeros, digits: %#.4x of -255 is -0x00ff.
  if (spec.sharp && base == 16) digits.insert(0, upper ? "0X" : "0x");
  std::string sign = negative ? "-" : spec.plus ? "+" : spec.space ? " " : "";
  return sign + digits;
}

// Encodes one code point in one to four bytes: 0x20AC becomes E2 82 AC. Surrogates and values
// above 0x10FFFF have no valid encoding and are replaced by U+FFFD.
std::string codepointToUtf8(uint64_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  std::string out;
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
  return out;
}

// The precision cuts the input before the verb is applied, so escapes, quotes and hex digits are
// not counted: %.2x of "abc" gives 6162.
std::string formatText(const std::string& text, const Spec& spec, bool& ok) {
  ok = true;
  std::string s = text;
  if (spec.precision >= 0) {
    // Precision counts characters, not bytes.
    size_t n = 0, i = 0;
    while (i < s.size() && n < size_t(spec.precision)) {
      size_t len = utf8Len(s, i);
      // A malformed byte counts as one character, which also keeps the loop moving.
      i += len ? len : 1;
      ++n;
    }
    s.resize(i);
  }
  switch (spec.verb) {
    case 's':
    case 'v':
      return s;
    case 'q':
      return Quote(s);
    case 'x':
      return hexBytes(s, false);
    case 'X':
      return hexBytes(s, true);
    default:
      ok = false;
      return {};
  }
}

std::string formatFloat(double d, const Spec& spec, bool& ok) {
  ok = true;
  std::string body;
  switch (spec.verb) {
    case 'v':
      body = spec.precision >= 0 ? precisionG(d, spec.precision) : shortestG(d);
      break;
    case 'g':
    case 'G':
      body = spec.precision >= 0 ? precisionG(d, spec.precision) : shortestG(d);
      break;
    case 'f':
    case 'F':
      body = std::isfinite(d) ? withPrecision(d, std::chars_format::fixed, spec.precision < 0 ? 6 : spec.precision)
                              : nonFinite(d);
      break;
    case 'e':
    case 'E':
      body = std::isfinite(d) ? withPrecision(d, std::chars_format::scientific, spec.precision < 0 ? 6 : spec.precision)
                              : nonFinite(d);
      break;
    default:
      ok = false;
      return {};
  }
  if (spec.verb == 'G' || spec.verb == 'E')
    for (auto& ch : body) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  // The infinities from nonFinite already carry a sign, hence the test for an existing plus.
  if (spec.plus && !body.empty() && body[0] != '-' && body[0] != '+') body.insert(0, "+");
  return body;
}

std::string formatOne(const Spec& spec, const Value& value) {
  bool ok = true;
  bool numeric = false;
  std::string body;
  switch (value.v.index()) {
    case 0:
      if (spec.verb != 'v') return badVerb(spec, value);
      body = "<nil>";
      break;
    case 1:
      body = formatText(std::get<std::string>(value.v), spec, ok);
      break;
    case 2: {
      int64_t i = std::get<int64_t>(value.v);
      // Negating in unsigned arithmetic is defined for every input; -i would overflow for the most
      // negative int64_t, whose magnitude is 9223372036854775808.
      uint64_t mag = i < 0 ? uint64_t(0) - uint64_t(i) : uint64_t(i);
      if (spec.verb == 'c')
        body = codepointToUtf8(mag);
      else if (spec.verb == 'q')
        body = "'" + codepointToUtf8(mag) + "'";
      else
        body = formatInteger(i < 0, mag, spec, ok);
      numeric = true;
      break;
    }
    case 3: {
      uint64_t u = std::get<uint64_t>(value.v);
      if (spec.verb == 'c')
        body = codepointToUtf8(u);
      else if (spec.verb == 'q')
        body = "'" + codepointToUtf8(u) + "'";
      else
        body = formatInteger(false, u, spec, ok);
      numeric = true;
      break;
    }
    case 4:
      body = formatFloat(std::get<double>(value.v), spec, ok);
      numeric = true;
      break;
    case 5:
      if (spec.verb == 't' || spec.verb == 'v')
        body = std::get<bool>(value.v) ? "true" : "false";
      else
        ok = false;
      break;
    case 6: {
      const Error& e = std::get<Error>(value.v);
      // An Error holding nothing must not reach Text(); it prints as <nil> under %v and as a bad
      // verb under any other.
      if (!e) {
        if (spec.verb != 'v') return badVerb(spec, value);
        body = "<nil>";
      } else {
        body = formatText(e.Text(), spec, ok);
      }
      break;
    }
    case 7: {
      // Width and flags apply to each element, not to the bracketed whole.
      const auto& list = std::get<Value::List>(value.v);
      std::string out = "[";
      // The verb is judged only by formatting an element, so an empty list gives [] whatever the
      // verb. The first refusal ends the loop, and the partial text is dropped for badVerb.
      for (size_t i = 0; i < list.size() && ok; ++i) {
        if (i) out += ' ';
        out += pad(formatText(list[i], spec, ok), spec, false);
      }
      if (!ok) return badVerb(spec, value);
      return out + "]";
    }
  }
  if (!ok) return badVerb(spec, value);
  return pad(std::move(body), spec, numeric);
}

}  // namespace

// Copies plain text through and uses up values from left to right. With the single value 3, "%d of
// %s" gives "3 of %!s(MISSING)"; a value left over is appended, as in "%!(EXTRA int=7)".
std::string SprintfValues(std::string_view format, const Values& values) {
  std::string out;
  size_t arg = 0;
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    Spec spec;
    // Flags may come in any order. A leading 0 is taken here and so never starts the width: %05d
    // is the zero flag with width 5.
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-')
        spec.minus = true;
      else if (f == '+')
        spec.plus = true;
      else if (f == '0')
        spec.zero = true;
      else if (f == ' ')
        spec.space = true;
      else if (f == '#')
        spec.sharp = true;
      else
        break;
    }
    if (spec.minus) spec.zero = false;
    // Reads digits, or takes the number from the next value for '*'. A width of -5 from a value
    // means left-aligned at 5; a negative precision is kept and counts as not given, since the
    // formatters test for that.
    auto readNumber = [&](int& target) {
      if (i < format.size() && format[i] == '*') {
        ++i;
        if (arg < values.size() && std::holds_alternative<int64_t>(values[arg].v)) {
          target = int(std::get<int64_t>(values[arg].v));
          if (target < 0 && &target == &spec.width) {
            spec.minus = true;
            target = -target;
          }
        }
        // The value is used up even when it is not an int64_t, and target then keeps its earlier
        // setting. arg may pass values.size() here, so the later checks compare with >= and <
        // rather than equality.
        ++arg;
        return;
      }
      if (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) {
        target = 0;
        while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i])))
          target = target * 10 + (format[i++] - '0');
      }
    };
    readNumber(spec.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A point without digits means precision 0, not unset.
      spec.precision = 0;
      readNumber(spec.precision);
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[i++];
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    if (arg >= values.size()) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    out += formatOne(spec, values[arg++]);
  }
  if (arg < values.size()) {
    out += "%!(EXTRA ";
    for (size_t k = arg; k < values.size(); ++k) {
      if (k > arg) out += ", ";
      out += typeName(values[k]) + "=" + ToText(values[k]);
    }
    out += ")";
  }
  return out;
}

namespace {
// True while the last non-empty write through WriteStandardOutput did not end in a newline.
bool g_lineOpen = false;
}  // namespace

// Text goes through PassPrinted first and what that returns is written; calling
// WriteStandardOutput directly skips this step.
void Print(const std::string& text) { WriteStandardOutput(PassPrinted(text)); }

void WriteStandardOutput(std::string_view bytes) {
  // std::cout is flushed first so that text pending there comes out ahead of these bytes, and
  // stdout is flushed after them so that later output by another route follows in order.
  std::cout.flush();
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
  // An empty write leaves the state alone, and bytes.back() needs at least one byte.
  if (!bytes.empty()) g_lineOpen = bytes.back() != '\n';
}

bool StandardOutputLineOpen() { return g_lineOpen; }

void ForgetStandardOutputLine() { g_lineOpen = false; }

// Decodes the character at i, which must be below s.size(), and returns its length of 1 to 4, or 0
// when malformed. cp may already be overwritten when 0 is returned, so use it only after a
// non-zero result.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
  unsigned char c = s[i];
  size_t len;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else
    return 0;
  // A sequence cut off by the end of the text is refused before its missing bytes could be read.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 through 0x82 to 0x20AC.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses encodings longer than needed, so each code point has one accepted form: C0 80 would
  // decode to 0, which fits in one byte.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return 0;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace zarn::util
