/*
 * The typed readers all go through Member and check the kind of what it finds before converting,
 * so a get never meets a kind it would throw on. Member's pointer leads into the caller's object
 * and is valid only as long as that object is unchanged.
 */
#include "device/lenient_json.hpp"

#include <cctype>

namespace zarn::device::lenient {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for a negative char, which a byte outside ASCII
    // can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

const nlohmann::json* Member(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(std::string(name)); it != object.end()) return &*it;
  // When several keys differ only in case, the first in key order wins: for "id", "ID" comes
  // before "Id".
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (sameName(it.key(), name)) return &it.value();
  }
  return nullptr;
}

std::string Text(const nlohmann::json& object, std::string_view name) {
  const nlohmann::json* v = Member(object, name);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

int64_t Integer(const nlohmann::json& object, std::string_view name) {
  const nlohmann::json* v = Member(object, name);
  if (!v || !v->is_number_integer()) return 0;
  // An unsigned value beyond int64 does not fit the field: read as empty.
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return 0;
  return v->get<int64_t>();
}

std::optional<std::vector<std::string>> Texts(const nlohmann::json& object, std::string_view name) {
  const nlohmann::json* v = Member(object, name);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  // A wrong entry keeps its place, so ["a", 1, "b"] gives "a", "", "b".
  for (const auto& e : *v) out.push_back(e.is_string() ? e.get<std::string>() : std::string());
  return out;
}

}  // namespace zarn::device::lenient
