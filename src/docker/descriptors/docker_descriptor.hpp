#pragma once
// The descriptor that one Docker packaging command works on: loaded from the project or
// generated from the image, then read and changed by the later steps of the same command.
#include <memory>

#include <yaml-cpp/yaml.h>

#include "packaging/descriptor.hpp"

namespace zarn::docker {

struct CommandDescriptor {
  // Null until the first descriptor of the command is loaded or generated; it then stays.
  std::shared_ptr<packaging::PackageDescriptor> desc;
  // Copies of the start-up "target" and "args" lists as the generation built them from the
  // image (undefined otherwise). The flattening and unquoting steps act on a list only while it
  // is still this one; a list from package.yaml or from a label is left as it is.
  YAML::Node generatedTarget{YAML::NodeType::Undefined};
  YAML::Node generatedArgs{YAML::NodeType::Undefined};

  // True when desc's "app" -> "startup" -> member is a list equal to the generated one.
  bool IsGenerated(const char* member) const;
};

// True when a and b are the same tree: kinds, scalar texts and text-or-plain marks, keys and order.
bool SameYaml(const YAML::Node& a, const YAML::Node& b);

}  // namespace zarn::docker
