#pragma once
// Readers of replies whose members may come in any letter case and of the wrong JSON kind: a
// member is looked up by its exact spelling first, then in any letter case; a value of another
// kind reads as empty (0, "", no list) instead of failing the whole reply.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarn::device::lenient {

// The member of that name, or nullptr when object is no object or has none.
const nlohmann::json* Member(const nlohmann::json& object, std::string_view name);
// The member's text; "" when absent or no string.
std::string Text(const nlohmann::json& object, std::string_view name);
// The member's integer; 0 when absent or no integer (2.0 and "2" too).
int64_t Integer(const nlohmann::json& object, std::string_view name);
// The member's list of texts (entries that are no string read as ""); nullopt when absent or
// no array.
std::optional<std::vector<std::string>> Texts(const nlohmann::json& object, std::string_view name);

}  // namespace zarn::device::lenient
