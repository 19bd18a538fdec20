/*
 * Compares YAML trees recursively and uses that to tell whether a start-up list in the descriptor
 * still equals the copy kept from its generation.
 */
#include "docker/descriptors/docker_descriptor.hpp"

namespace zarn::docker {
namespace {

bool isText(const YAML::Node& n) { return n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str"; }

}  // namespace

bool SameYaml(const YAML::Node& a, const YAML::Node& b) {
  if (a.Type() != b.Type()) return false;
  switch (a.Type()) {
    case YAML::NodeType::Scalar:
      // The tag separates quoted text from a plain scalar: "80" in quotes and a bare 80 share the
      // scalar text 80 but compare as different.
      return a.Scalar() == b.Scalar() && isText(a) == isText(b);
    case YAML::NodeType::Sequence: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!SameYaml(a[i], b[i])) return false;
      }
      return true;
    }
    case YAML::NodeType::Map: {
      if (a.size() != b.size()) return false;
      // Both maps are walked in step, so equal entries in another order make the maps different.
      auto ib = b.begin();
      for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {
        if (!SameYaml(ia->first, ib->first) || !SameYaml(ia->second, ib->second)) return false;
      }
      return true;
    }
    default:
      return true;
  }
}

bool CommandDescriptor::IsGenerated(const char* member) const {
  if (!desc) return false;
  // A member name other than "target" is compared with the generated args.
  const YAML::Node& generated = std::string(member) == "target" ? generatedTarget : generatedArgs;
  if (!generated.IsDefined() || !generated.IsSequence()) return false;
  YAML::Node current = desc->AppNode({"startup", member});
  return current.IsDefined() && current.IsSequence() && SameYaml(current, generated);
}

}  // namespace zarn::docker
