#pragma once
// A reader for the plain YAML that configuration files are written in: block and flow mappings
// of plain, single- and double-quoted scalars on one line each. It declines everything else
// (sequences, anchors, aliases, tags, directives, multi-line scalars, rare escapes, tabs,
// non-ASCII text, duplicate keys), which the full YAML parser then reads. The configuration is
// read at every start, and the full parser alone costs more than the rest of a short command.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn::config {

struct PlainYamlNode {
  enum class Kind { Null, Scalar, Map };
  Kind kind = Kind::Null;
  std::string scalar;
  std::vector<std::pair<PlainYamlNode, PlainYamlNode>> entries;  // a map's, in their order
};

// The document's root (a Null node for a document without content), or nothing when the text
// leaves the subset above.
std::optional<PlainYamlNode> ParsePlainYaml(std::string_view text);

}  // namespace zarn::config
