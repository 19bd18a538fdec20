#pragma once
// The Vund portal's list of service bundles as the tool reads it, and the bundle record as the
// info command shows it. The reply is read leniently: member names match in any letter case, a
// member of the wrong kind is left empty and the rest is still read; an absent (or null) list
// or app section stays distinguishable from an empty one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace zarn::device::portal {

// One service that a bundle provides.
struct PortalProvide {
  std::string id;                                       // "id"
  int64_t apiVersion = 0;                               // "api-version"
  std::string version;                                  // "version"
  std::optional<std::vector<std::string>> portMapping;  // "port-mapping"; nullopt: absent
};

struct BundleMetadata {
  std::optional<nlohmann::json> app;                   // "app", an object; nullopt: absent
  std::optional<std::vector<PortalProvide>> provides;  // "service-bundle" -> "provides"
};

// One entry of the list reply.
struct ServiceBundle {
  std::string package;  // "_links" -> "package": the bundle's download link, a path
  std::string id;       // "id"
  BundleMetadata metadata;
  std::string name;  // "name"
};

// The bundles of a list reply body. A body that is no JSON array (or no JSON) gives none; array
// entries that are no object are skipped.
std::vector<ServiceBundle> DecodeServiceBundles(std::string_view body);

// The bundle as JSON, indented with one tab per level: "_links" (with "package"), "id",
// "Metadata" (with "app", its members in name order at every level, and "service-bundle" with
// "provides": objects of "id", "api-version", "version", "port-mapping"), "name". Absent lists
// and an absent app section are null; "<", ">" and "&" are escaped; numbers inside the app
// section pass through double precision.
util::Result<std::string> BundleInfoJson(const ServiceBundle& bundle);

}  // namespace zarn::device::portal
