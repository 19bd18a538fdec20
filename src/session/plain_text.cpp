/*
 * Turns JSON values into text in two ways and capitalises member names. PlainText walks a value
 * recursively through append, which writes to one shared buffer, while PlainValue handles scalars
 * itself and leaves arrays and objects to the JSON writer. They differ on integers: 1234567 is
 * "1.234567e+06" in the first and "1234567" in the second.
 */
#include "session/plain_text.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "util/format.hpp"
#include "util/json_writer.hpp"

namespace zarn::session {
namespace {

template <class Json>
void append(const Json& value, std::string& out) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      out += value.template get_ref<const std::string&>();
      return;
    case nlohmann::json::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // JSON numbers are doubles to the device's readers too: large integers lose digits alike.
      out += util::FormatFloat(value.template get<double>());
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ' ';
        first = false;
        append(element, out);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      // An ordered reply keeps the device's order; the text does not.
      std::vector<std::pair<const std::string*, const Json*>> members;
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
      // Sorts pointers into value, so no member is copied: {"b":"x","a":[true,null]} gives
      // "map[a:[true <nil>] b:x]".
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += "map[";
      bool first = true;
      for (const auto& [name, member] : members) {
        if (!first) out += ' ';
        first = false;
        out += *name;
        out += ':';
        append(*member, out);
      }
      out += ']';
      return;
    }
    default:
      out += "<nil>";
      return;
  }
}

// Covers only white space outside ASCII; TitleCase judges ASCII itself.
bool isUnicodeSpace(uint32_t cp) {
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string PlainText(const nlohmann::json& value) {
  std::string out;
  append(value, out);
  return out;
}

std::string PlainText(const nlohmann::ordered_json& value) {
  std::string out;
  append(value, out);
  return out;
}

std::string TitleCase(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool afterSeparator = true;
  size_t i = 0;
  while (i < name.size()) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out += static_cast<char>(afterSeparator ? std::toupper(c) : c);
      // Digits and "_" do not separate: "a1b-c" gives "A1b-C".
      afterSeparator = !(std::isalnum(c) || c == '_');
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t len = util::DecodeUtf8(name, i, cp);
    // A byte that does not decode is copied alone, so the loop still advances; its length of 1
    // also keeps the unset cp from counting as a space.
    if (len == 0) len = 1;
    out.append(name.substr(i, len));
    afterSeparator = len > 1 && isUnicodeSpace(cp);
    i += len;
  }
  return out;
}

std::string PlainValue(const nlohmann::json* value) {
  if (!value || value->is_null()) return "<nil>";
  if (value->is_string()) return value->get<std::string>();
  if (value->is_boolean()) return value->get<bool>() ? "true" : "false";
  // Must come before the signed test, which is true for unsigned numbers too: 18446744073709551615
  // would otherwise print as -1.
  if (value->is_number_unsigned()) return std::to_string(value->get<uint64_t>());
  if (value->is_number_integer()) return std::to_string(value->get<int64_t>());
  if (value->is_number_float()) return util::FormatFloat(value->get<double>());
  auto compact = util::MarshalJson(*value);
  // A value that cannot be written yields the error's text, which the caller cannot tell from a
  // result.
  return compact ? *compact : compact.error().Text();
}

}  // namespace zarn::session
