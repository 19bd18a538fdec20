#pragma once
// The pieces of descriptor validation that other code and tests reach directly; the check
// itself, ValidatePackageDescriptor, is declared in packaging/descriptor.hpp.
#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "util/error.hpp"

namespace zarn::packaging {

// Caps on what aliases may expand a YAML document to, in nodes visited in all and in nesting
// depth (a self-referencing alias nests without end).
inline constexpr size_t YAML_MAX_EXPANDED_NODES = 1000000;
inline constexpr size_t YAML_MAX_DEPTH = 200;

// Fails when the tree under node, with its aliases expanded, holds more nodes or nests deeper than
// the caps above. Cheap: it counts without building anything.
util::Error CheckYamlExpansion(const YAML::Node& node);

// The JSON kind a plain (unquoted, untagged) YAML scalar resolves to: null, boolean (true/false,
// yes/no, on/off; single letters stay texts), integer (decimal, 0x, 0o / leading-zero octal, 0b,
// "_" separators) or number; otherwise the text.
// A number with an integral value in the 64-bit range becomes an integer (1.0 -> 1).
// Fails for .inf and .nan, which JSON cannot hold.
util::Result<nlohmann::json> ResolvePlainScalar(const std::string& text);

// The JSON value of a YAML node: mappings become objects (keys as texts), sequences arrays,
// scalars their YAML kind (quoted or !!str-tagged scalars stay texts). Fails on a key that is
// not a scalar, a duplicate key, or a tree that aliases expand past the caps above.
util::Result<nlohmann::json> YamlNodeToJson(const YAML::Node& node);

// The whole first YAML document of text as JSON (empty text: null). A syntax error fails.
util::Result<nlohmann::json> YamlToJson(const std::string& text);

}  // namespace zarn::packaging
