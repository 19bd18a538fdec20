#pragma once
// JSON encoding in the form the tool prints everywhere: object members in sorted key order
// (nlohmann::json) or in insertion order (nlohmann::ordered_json); "<", ">" and "&" as
// \u003c, \u003e, \u0026; invalid UTF-8 as \ufffd; integers with all their digits; floats in the
// shortest round-trip form, exponent form from 1e21 and below 1e-6; empty lists as [].
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace zarn::util {

// Compact encoding. Fails ("json: unsupported value: NaN") for NaN, infinities and binary values.
Result<std::string> MarshalJson(const nlohmann::json& value);
Result<std::string> MarshalJson(const nlohmann::ordered_json& value);

// Indented encoding: every element on its own line, starting with prefix and one indent per
// level (the first line carries no prefix); ": " between key and value.
Result<std::string> MarshalJsonIndent(const nlohmann::json& value, std::string_view prefix, std::string_view indent);
Result<std::string> MarshalJsonIndent(const nlohmann::ordered_json& value, std::string_view prefix,
                                      std::string_view indent);

// One text as a JSON string literal, quotes included.
std::string JsonQuote(std::string_view text);
// One finite double as a JSON number; fails for NaN and infinities.
Result<std::string> JsonFloat(double d);

// The same value with its object members in sorted order, kept in an ordered_json, so that a
// sorted part can sit inside an ordered document. Floats (NaN too) are kept as they are.
nlohmann::ordered_json ToOrderedJson(const nlohmann::json& value);

// Whether any value inside value lies more than limit levels deep (value itself is level 1),
// found without recursion: nlohmann's encoder and our walkers recurse once per level, so a value
// from outside that nests thousands deep would overflow the stack there.
bool JsonNestsDeeperThan(const nlohmann::json& value, size_t limit);

}  // namespace zarn::util
