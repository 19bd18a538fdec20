#pragma once
// The guards of every YAML read: size and node caps checked before a tree is built, aliases
// counted as what they expand to, and the conversion of a YAML tree to JSON. The descriptor
// reader and the descriptor validation both read YAML through them.
#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "util/error.hpp"
#include "util/files.hpp"

namespace zarn::packaging {

// Caps on what aliases may expand a YAML document to, in nodes visited in all and in nesting
// depth (a self-referencing alias nests without end).
inline constexpr size_t YAML_MAX_EXPANDED_NODES = 1000000;
inline constexpr size_t YAML_MAX_DEPTH = 200;

// Bounds of a descriptor text, checked before a tree is built from it: parsed, a node costs about
// half a kilobyte, so the size bound alone would let a file of tiny keys take gigabytes. A real
// descriptor holds hundreds of nodes. Aliases count as what they expand to, so that the JSON
// made for validation stays as small as the text.
inline constexpr int64_t DESCRIPTOR_MAX_BYTES = 4 << 20;
inline constexpr size_t DESCRIPTOR_MAX_NODES = 10000;

// A link among the files that the package root takes from the project (the descriptor among
// them) that leads to no regular file inside the project: "Error: <name> is a link to <text> that
// leads to no regular file inside the project. ...".
class LinkedFileRefused : public util::ErrorInfo {
 public:
  explicit LinkedFileRefused(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// Reads a file that the package root takes from the project (the descriptor, the package
// metadata) with the rules of opts (ReadRegularFile). The folder that holds it is the project: a
// link there is followed beneath that folder to a regular file, and one that leads elsewhere
// (outside, through another link, to a folder, nowhere) is a LinkedFileRefused before anything
// is read.
util::Result<std::string> ReadRootFile(const std::string& path, const util::OpenRegularOptions& opts);
// Reads a descriptor file as ReadRootFile does: a regular file of at most DESCRIPTOR_MAX_BYTES (a
// FIFO does not block the read, a folder is no empty descriptor).
util::Result<std::string> ReadDescriptorFile(const std::string& path);

// Walks the first YAML document of text with the event parser, which builds nothing, and fails
// when it holds more than DESCRIPTOR_MAX_NODES nodes, more than DESCRIPTOR_MAX_BYTES of scalar
// text, or nests deeper than YAML_MAX_DEPTH, aliases expanded; or when an alias refers to a node
// that holds it. A syntax error is left to the parser that follows.
util::Error CheckYamlStructure(const std::string& text);

// YAML::Load of the first document of text, read where it lies (no copy of the text). Throws what
// YAML::Load throws.
YAML::Node LoadYamlInPlace(const std::string& text);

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

// The whole first YAML document of text as JSON (empty text: null). A syntax error fails, and so
// does a text that CheckYamlStructure refuses.
util::Result<nlohmann::json> YamlToJson(const std::string& text);

}  // namespace zarn::packaging
