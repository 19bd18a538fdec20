/*
 * Encodes nlohmann values as JSON text, compact or indented, through one recursive writer template
 * that serves both the sorted and the insertion-ordered value type. The public encoders go through
 * marshal, which runs a writer from depth 0 and moves its buffer out, or returns the first error
 * and drops the partial text. Keys and strings share one escaping routine and floats one
 * formatter, both also offered for single values. Encoding and ToOrderedJson recurse once per
 * level without a bound, so JsonNestsDeeperThan has to run first where the nesting is not known to
 * be limited.
 */
#include "util/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include "util/format.hpp"

namespace zarn::util {

namespace {

const char* HEX = "0123456789abcdef";

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Unsigned, because where char is signed, bytes from 0x80 up would be negative and pass the
    // ASCII test.
    unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += HEX[c >> 4];
          out += HEX[c & 15];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += HEX[c >> 4];
            out += HEX[c & 15];
          } else {
            out += char(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t len = DecodeUtf8(s, i, cp);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Line and paragraph separators break JavaScript readers of the text.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

// Expects a non-finite d. NaN is tested first because it compares false with 0 and would otherwise
// be reported as -Inf.
Error unsupported(double d) {
  std::string v = std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf";
  return Error::New("json: unsupported value: " + v);
}

// Expects a finite d. Without a precision, to_chars picks the fewest digits that read back to the
// same double: 2.0 gives "2", 1e20 is written out in full and 1e21 gives "1e+21". Zero is kept out
// of the exponent form.
std::string floatText(double d) {
  // The longest result has about 25 characters (sign, "0.00000" and 17 digits), so the error code
  // of to_chars is not checked.
  char buf[64];
  double a = std::fabs(d);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {
    // e-07 -> e-7, as the common JSON encoders write it.
    size_t n = s.size();
    // Positive exponents start at 21, so only negative ones can have a leading zero. "1e-10" and
    // "1e-100" fail the test and stay whole.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

// Collects the text in out. Prefix and indent are held as views, so their characters must outlive
// the writer.
template <class J>
class Writer {
 public:
  Writer(std::string_view prefix, std::string_view indent, bool pretty)
      : prefix_(prefix), indent_(indent), pretty_(pretty) {}

  // Appends v to out; depth is the level of the line v starts on, used to indent its children and
  // closing bracket. After an error out holds a cut-off text that must not be used.
  Error write(const J& v, int depth) {
    switch (v.type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded:
        out += "null";
        return {};
      case nlohmann::json::value_t::boolean:
        out += v.template get<bool>() ? "true" : "false";
        return {};
      case nlohmann::json::value_t::number_integer:
        out += std::to_string(v.template get<int64_t>());
        return {};
      // Kept apart from the signed case, since values above the int64_t maximum would come out
      // negative there.
      case nlohmann::json::value_t::number_unsigned:
        out += std::to_string(v.template get<uint64_t>());
        return {};
      case nlohmann::json::value_t::number_float: {
        double d = v.template get<double>();
        if (!std::isfinite(d)) return unsupported(d);
        out += floatText(d);
        return {};
      }
      case nlohmann::json::value_t::string:
        appendQuoted(out, v.template get_ref<const typename J::string_t&>());
        return {};
      case nlohmann::json::value_t::binary:
        return Error::New("json: unsupported type: binary");
      case nlohmann::json::value_t::array: {
        // Returning early keeps the brackets together; the path below would put a line break
        // between them.
        if (v.empty()) {
          out += "[]";
          return {};
        }
        out += '[';
        bool first = true;
        for (const auto& el : v) {
          if (!first) out += ',';
          first = false;
          // Children sit one level deeper and the closing bracket returns to depth: [1,2] with a
          // two-space indent gives "[", "  1,", "  2", "]" on four lines.
          newline(depth + 1);
          if (auto err = write(el, depth + 1)) return err;
        }
        newline(depth);
        out += ']';
        return {};
      }
      case nlohmann::json::value_t::object: {
        if (v.empty()) {
          out += "{}";
          return {};
        }
        out += '{';
        bool first = true;
        // Explicit iterators, because a range-for over an object yields the values without their
        // keys.
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out += ',';
          first = false;
          newline(depth + 1);
          appendQuoted(out, it.key());
          out += pretty_ ? ": " : ":";
          if (auto err = write(it.value(), depth + 1)) return err;
        }
        newline(depth);
        out += '}';
        return {};
      }
    }
    return {};
  }

  std::string out;

 private:
  void newline(int depth) {
    // Makes compact mode use the same path as the indented one, with no line breaks.
    if (!pretty_) return;
    out += '\n';
    out += prefix_;
    for (int i = 0; i < depth; ++i) out += indent_;
  }

  std::string_view prefix_, indent_;
  bool pretty_;
};

template <class J>
Result<std::string> marshal(const J& value, std::string_view prefix, std::string_view indent, bool pretty) {
  Writer<J> w(prefix, indent, pretty);
  if (auto err = w.write(value, 0)) return err;
  // out is a member, so without the explicit move the whole text would be copied.
  return std::move(w.out);
}

}  // namespace

Result<std::string> MarshalJson(const nlohmann::json& value) { return marshal(value, "", "", false); }
Result<std::string> MarshalJson(const nlohmann::ordered_json& value) { return marshal(value, "", "", false); }

Result<std::string> MarshalJsonIndent(const nlohmann::json& value, std::string_view prefix, std::string_view indent) {
  return marshal(value, prefix, indent, true);
}
Result<std::string> MarshalJsonIndent(const nlohmann::ordered_json& value, std::string_view prefix,
                                      std::string_view indent) {
  return marshal(value, prefix, indent, true);
}

std::string JsonQuote(std::string_view text) {
  std::string out;
  appendQuoted(out, text);
  return out;
}

Result<std::string> JsonFloat(double d) {
  // The formatter would write "nan" or "inf" here, which is no JSON.
  if (!std::isfinite(d)) return unsupported(d);
  return floatText(d);
}

nlohmann::ordered_json ToOrderedJson(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      nlohmann::ordered_json out = nlohmann::ordered_json::object();
      // The source iterates in sorted key order and ordered_json appends new keys at the end, so
      // the order carries over.
      for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = ToOrderedJson(it.value());
      return out;
    }
    case nlohmann::json::value_t::array: {
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      for (const auto& el : value) out.push_back(ToOrderedJson(el));
      return out;
    }
    case nlohmann::json::value_t::null:
      return nullptr;
    case nlohmann::json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return value.get<int64_t>();
    case nlohmann::json::value_t::number_unsigned:
      return value.get<uint64_t>();
    case nlohmann::json::value_t::number_float:
      return value.get<double>();
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    case nlohmann::json::value_t::binary:
      return nlohmann::ordered_json::binary(value.get_binary());
    case nlohmann::json::value_t::discarded:
      return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
  }
  return nullptr;
}

bool JsonNestsDeeperThan(const nlohmann::json& value, size_t limit) {
  // Pointers into value with their levels, on the heap. They stay valid because nothing changes
  // value during the walk.
  std::vector<std::pair<const nlohmann::json*, size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    // Copies the pair, since pop_back destroys the element and the later emplace_back may move the
    // storage.
    auto [node, depth] = pending.back();
    pending.pop_back();
    // Scalars count as a level too: [[1]] reaches level 3, so a limit of 2 gives true and 3 gives
    // false.
    if (depth > limit) return true;
    if (node->is_structured()) {
      for (const auto& sub : *node) pending.emplace_back(&sub, depth + 1);
    }
  }
  return false;
}

}  // namespace zarn::util
