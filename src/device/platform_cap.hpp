#pragma once
// The device's capability reply (GET "platform/capability") as the tool reads it for the
// services installed on the device: a compute node's installed services, what each provides and
// its state. The reading is lenient: member names match in any letter case (the exact spelling
// first), a member of the wrong JSON kind is left empty and the rest is still read, and every
// other member of the reply is ignored.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "packaging/descriptor.hpp"

namespace zarn::device {

struct InstalledService {
  std::string ServiceId;                     // "id"
  std::vector<packaging::Provide> Provides;  // "provides"
  std::string Status;                        // "status", as sent ("RUNNING", "STOPPED", ...)
};

struct ComputeNode {
  std::vector<InstalledService> InstalledServices;  // "installed_services"
};

struct PlatformCap {
  std::vector<ComputeNode> ComputeNodes;  // "compute_nodes"
};

// Decodes a capability reply body. A body that is no JSON, or no object, gives an empty record;
// list entries of the wrong kind are read as empty entries, so positions stay as sent.
PlatformCap DecodePlatformCap(std::string_view body);

// One provided service ("id", "api-version" integer, "version", "port-mapping" texts), read as
// leniently; used for the capability reply and the portal's bundle list alike.
packaging::Provide DecodeProvide(const nlohmann::json& value);

}  // namespace zarn::device
