#pragma once
// The application descriptor ("package.yaml"): its typed header, the generic "app" tree, the
// non-strict reader and the writer that validates what it wrote.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "util/error.hpp"

namespace zarn::packaging {

struct Information {
  std::string Name;         // "name", always written
  std::string Description;  // "description", written when not empty
  std::string Version;      // "version", always written
  std::string AuthorLink;   // "author-link", written when not empty
  std::string AuthorName;   // "author-name", written when not empty
};

// One provided service of a service bundle.
struct Provide {
  std::string Id;                        // "id"
  int64_t Apiversion = 0;                // "api-version"
  std::string Version;                   // "version"
  std::vector<std::string> PortMapping;  // "port-mapping", written in flow style
};

struct SvcBundle {
  std::vector<Provide> Provides;  // "provides"; the bundle is left out when written empty
};

// One entry of "app" -> "depends-on" -> "services".
struct Service {
  int64_t MinApiVersion = 0;  // "min-api-version"
  std::string Required;       // "required": the scalar's text, so a YAML true reads "true"
  std::string Id;             // "id"
};

// The descriptor. App is the "app" section kept as a YAML node tree, so that every scalar keeps
// its literal text and its quoting (an unquoted 3.10 or 0755 is written back unchanged). A
// null/undefined App means "absent". Copies are deep: a copy never shares App with its source.
struct PackageDescriptor {
  std::string DescriptorSchemaVersion;  // the scalar's own text ("2.10" stays "2.10"); "" when absent
  Information Info;
  YAML::Node App;
  SvcBundle ServiceBundle;

  PackageDescriptor() = default;
  PackageDescriptor(const PackageDescriptor& other);
  PackageDescriptor& operator=(const PackageDescriptor& other);
  PackageDescriptor(PackageDescriptor&&) = default;
  PackageDescriptor& operator=(PackageDescriptor&&) = default;

  // Readers of "app": a member that is absent, or of another kind, counts as empty.
  // path names nested mapping members, e.g. {"startup", "rootfs"}.
  YAML::Node AppNode(const std::vector<std::string>& path) const;   // invalid/undefined when absent
  std::string AppText(const std::vector<std::string>& path) const;  // "" unless a scalar
  std::string AppType() const { return AppText({"type"}); }
  // Writers of "app": makes "app" and the intermediate mappings when absent; fails (returns
  // false, nothing changed) when a member on the way exists and is not a mapping.
  bool SetAppNode(const std::vector<std::string>& path, const YAML::Node& value);
  bool SetAppText(const std::vector<std::string>& path, const std::string& text);

  // "app" -> "depends-on" -> "services" as records; an error names the member that has the
  // wrong kind. No services: an empty list.
  util::Result<std::vector<Service>> DependsOnServices() const;
};

// A scalar node that is always written as a text (quoted when it would read as a number,
// boolean or null). Use it for texts put into App.
YAML::Node TextNode(const std::string& text);

// Reads YAML into a new descriptor, non-strictly: unknown keys are ignored. Empty input gives an
// empty descriptor. The descriptor is always returned, filled as far as decoding got; err is
// set when the YAML is malformed or a member has the wrong kind (e.g. "info" as a number).
// A struct, not a Result: the part decoded stands beside the error (the builder reads its type).
struct ParsedDescriptor {
  std::shared_ptr<PackageDescriptor> descriptor;
  util::Error err;
};
ParsedDescriptor ParseYaml(const std::string& data);

// Writes the descriptor as YAML (members in field order, "app" mappings sorted by key,
// "service-bundle" only when it provides a service, absent "app" as null). Fails on an "app"
// tree that aliases expand past the node cap.
util::Result<std::string> WriteDescriptorYaml(const PackageDescriptor& descriptor);

// A package.yaml that is a link to nothing: "package.yaml is a link to <text> that leads to
// nothing".
class DanglingDescriptorLink : public util::TextError {
 public:
  using TextError::TextError;
};

// The descriptor file name in location: "package.yaml" when it exists (links followed), else
// "cartridge.yaml" when that exists. Else an error: a DanglingDescriptorLink where package.yaml
// is a link that leads nowhere, otherwise the error of looking the cartridge file up.
util::Result<std::string> GetDescriptorFileName(const std::string& location);

}  // namespace zarn::packaging
